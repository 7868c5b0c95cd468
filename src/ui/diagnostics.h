#pragma once

// The diagnostics text of the about dialog: a short plain-text summary of the
// running copy (version, packaging, desktop entry, system, desktop, session,
// toolkit, locale) that the user can copy or send with a support mail. The
// program sends it nowhere by itself.
//
// What goes in is gathered once per about dialog into a DiagnosticsInput;
// only the desktop-entry flag changes afterwards, and the text is formatted
// again from the input. It holds nothing secret: no field is read from the
// session, the credentials or the service, only from the fixed environment
// variables and the os-release file named below.
//
// Also here: the support mail that carries the text, as a "mailto:" address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::ui {

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

enum class DiagnosticsPackaging : std::uint8_t { Flatpak, AppImage, Source };

// "Flatpak", "AppImage", "source".
std::string_view packaging_text(DiagnosticsPackaging packaging) noexcept;

struct DiagnosticsInput {
    std::string version;
    std::string os_name;
    std::string desktop;
    std::string session;
    std::string toolkit;
    std::string locale;
    bool desktop_entry_installed = false;
    DiagnosticsPackaging packaging = DiagnosticsPackaging::Source;

    friend bool operator==(const DiagnosticsInput&, const DiagnosticsInput&) = default;
};

// What the input is read through: the process, or a test's table.
class DiagnosticsSource {
  public:
    virtual ~DiagnosticsSource() = default;
    // The variable's value when it is set, valid UTF-8 and not empty.
    virtual std::optional<std::string> variable(const char* name) const = 0;
    // The whole file when it can be read and is valid UTF-8.
    virtual std::optional<std::string> file(const std::string& path) const = 0;
};

// The process's environment (read by the host's one rule) and file system.
class ProcessDiagnosticsSource final : public DiagnosticsSource {
  public:
    std::optional<std::string> variable(const char* name) const override;
    std::optional<std::string> file(const std::string& path) const override;
};

// The whole file as text; none when it cannot be opened or read or is not
// valid UTF-8 (a NUL byte counts as not valid).
std::optional<std::string> read_text_file(const std::string& path);

// The system's name from the text of an os-release file: the value of the
// first PRETTY_NAME line, one pair of enclosing quotes removed; "unknown"
// without a file, without the line or with an empty value.
std::string os_name_from_release(const std::optional<std::string>& text);

DiagnosticsInput build_diagnostics_input(const std::string& os_release_path, const DiagnosticsSource& source,
                                         std::string version, std::string toolkit, std::string locale,
                                         bool desktop_entry_installed);

// Eight lines joined by line feeds, none after the last; the labels are not
// translated.
std::string build_diagnostics_text(const DiagnosticsInput& input);

// The support mail's body: three blank lines to write in, a rule of three
// em dashes, then the diagnostics.
std::string support_mail_body(std::string_view diagnostics);

// Every byte percent-encoded except ASCII letters, digits and "-._~", with
// upper-case hexadecimal digits.
std::string escape_uri_text(std::string_view text);

// "mailto:{address}?subject={subject}&body={body}", subject and body escaped.
std::string build_mailto_uri(std::string_view address, std::string_view subject, std::string_view body);

}  // namespace vorna::ui
