// The about dialog's texts without a display: the diagnostics gathered from
// the real environment and os-release files, the support mail's address, and
// reading and merging the acknowledgements inventories.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "ui/acknowledgements.h"
#include "ui/diagnostics.h"

namespace vorna::ui {
namespace {

namespace fs = std::filesystem;

// Sets or unsets the four variables the diagnostics read, for one test.
class ScopedDiagnosticsEnvironment {
  public:
    // The constructor copies each value into saved_ and then unsets the variable, so a test starts
    // with none of the four set, whatever desktop session runs it. The copy is needed because the
    // pointer from getenv belongs to the environment and need not survive unsetenv.
    ScopedDiagnosticsEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt and an empty one as an empty string, so the
            // destructor can put back exactly what was there.
            saved_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~ScopedDiagnosticsEnvironment() {
        // Slot i of saved_ belongs to kNames[i], because the constructor filled it in the same
        // order. A variable that was unset before is unset again, which also removes anything the
        // test set.
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    // A copy would write the same saved values back a second time, possibly over what a later test
    // has set.
    ScopedDiagnosticsEnvironment(const ScopedDiagnosticsEnvironment&) = delete;
    ScopedDiagnosticsEnvironment& operator=(const ScopedDiagnosticsEnvironment&) = delete;

    // An absent value unsets the variable, while an empty string sets it to empty. Call it only
    // while an instance is alive, since nothing else restores the old value.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

  private:
    static constexpr const char* kNames[] = {"FLATPAK_ID", "APPIMAGE", "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_TYPE"};
    std::vector<std::optional<std::string>> saved_;
};

// Gives each test its own temporary directory, so the os-release files it writes are read through
// the real file code and vanish with the directory in TearDown.
class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/vorna-diagnostics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An os-release file holding exactly these bytes.
    std::string os_release(const std::string& bytes) {
        // The counter goes up before each use, so the first file is os-release-1 and a test
        // looping over cases never reuses a name.
        const fs::path path = dir_ / ("os-release-" + std::to_string(++files_));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Binary mode writes the carriage returns and NUL
        // bytes of the cases unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // Nothing in the fixture creates this name, and the directory is new for each test, so the
    // path cannot exist by accident.
    std::string missing_file() const { return (dir_ / "absent").string(); }

    fs::path dir_;
    int files_ = 0;
};

const char* const kToolkit = "GTK 4.18.6, libadwaita 1.7.6";

// Joins with a line feed between lines and none at the end. The separator depends on text already
// holding something, so the first line must not be empty: "a", "b" gives "a\nb".
std::string lines(std::initializer_list<std::string> all) {
    std::string text;
    for (const std::string& line : all) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// Runs the whole path from environment variables to finished text. FLATPAK_ID is preferred to
// APPIMAGE, and without a usable value in either the packaging is "source". With FLATPAK_ID empty
// and APPIMAGE set, the result is "AppImage".
TEST_F(DiagnosticsTest, TheTextFollowsPackagingDesktopEntryAndEnvironment) {
    struct Case {
        const char* what;
        std::optional<std::string> flatpak_id;
        std::optional<std::string> appimage;
        std::optional<std::string> desktop;
        std::optional<std::string> session;
        bool installed;
        std::string locale;
        std::string expected;
    };
    // An empty or non-UTF-8 value counts as unset, so "\xff\xfe" in FLATPAK_ID still gives
    // "Packaging: source". Any other value counts by its presence alone, even "0" or "false". The
    // locale is printed as passed, so an empty one leaves "Locale: " with its trailing blank.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "",
         lines({"Vorna 2.0.0.1481", "Packaging: source", "Desktop entry: missing",
                "OS: Debian GNU/Linux 13 (trixie)", "Desktop: unknown", "Session: unknown",
                "Toolkit: GTK 4.18.6, libadwaita 1.7.6", "Locale: "})},
        {"both packagings set", "com.vornaapp.Vorna", "/opt/Vorna.AppImage", "GNOME", "wayland", true,
         "en_US.UTF-8",
         lines({"Vorna 2.0.0.1481", "Packaging: Flatpak", "Desktop entry: installed",
                "OS: Debian GNU/Linux 13 (trixie)", "Desktop: GNOME", "Session: wayland",
                "Toolkit: GTK 4.18.6, libadwaita 1.7.6", "Locale: en_US.UTF-8"})},
        {"an empty FLATPAK_ID does not count", "", "/opt/Vorna.AppImage", "KDE", "x11", false, "de_DE.UTF-8",
         lines({"Vorna 2.0.0.1481", "Packaging: AppImage", "Desktop entry: missing",
                "OS: Debian GNU/Linux 13 (trixie)", "Desktop: KDE", "Session: x11",
                "Toolkit: GTK 4.18.6, libadwaita 1.7.6", "Locale: de_DE.UTF-8"})},
        {"values that are not UTF-8 or empty count as unset", "\xff\xfe", "\xc3", "", "\x80", true, "C",
         lines({"Vorna 2.0.0.1481", "Packaging: source", "Desktop entry: installed",
                "OS: Debian GNU/Linux 13 (trixie)", "Desktop: unknown", "Session: unknown",
                "Toolkit: GTK 4.18.6, libadwaita 1.7.6", "Locale: C"})},
        {"what a value says does not matter, only that it is there", "0", "false", "ubuntu:GNOME", "tty",
         true, "",
         lines({"Vorna 2.0.0.1481", "Packaging: Flatpak", "Desktop entry: installed",
                "OS: Debian GNU/Linux 13 (trixie)", "Desktop: ubuntu:GNOME", "Session: tty",
                "Toolkit: GTK 4.18.6, libadwaita 1.7.6", "Locale: "})},
    };
    // One file serves all cases, so the OS line stays the same and differences in the text come
    // from the environment, the locale and the installed flag.
    const std::string path =
        os_release("PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so its destructor runs after each case and no variable carries
        // over into the next one.
        const ScopedDiagnosticsEnvironment environment;
        ScopedDiagnosticsEnvironment::set("FLATPAK_ID", c.flatpak_id);
        ScopedDiagnosticsEnvironment::set("APPIMAGE", c.appimage);
        ScopedDiagnosticsEnvironment::set("XDG_CURRENT_DESKTOP", c.desktop);
        ScopedDiagnosticsEnvironment::set("XDG_SESSION_TYPE", c.session);
        // The four variables must be in place before this call, because ProcessDiagnosticsSource
        // stands for the real process environment. Version, toolkit, locale and the installed flag
        // are handed in instead, which keeps the expected text the same on every machine.
        const DiagnosticsInput input = build_diagnostics_input(
            path, ProcessDiagnosticsSource{}, VORNA_VERSION, kToolkit, c.locale, c.installed);
        const std::string text = build_diagnostics_text(input);
        EXPECT_EQ(text, c.expected);
        // Eight lines, never a line feed at the end.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
        EXPECT_FALSE(text.ends_with('\n'));
    }
}

// Each case writes its bytes to a file and compares only os_name. Whatever yields no usable name,
// be it a missing key, an empty value, bad UTF-8 or an unreadable path, ends as "unknown".
TEST_F(DiagnosticsTest, TheSystemNameIsTheFirstPrettyNameOfTheOsReleaseFile) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    const std::string long_name(200'000, 'x');
    // The first PRETTY_NAME line decides even when its value is empty, so "PRETTY_NAME=" followed
    // by "PRETTY_NAME=Later" gives "unknown". Blanks around key and value are trimmed first, then
    // one matching pair of quotes is removed: ""Debian"" becomes "Debian" with one pair left, and
    // a lone quote stays. The NUL case passes its length of 16, because a plain literal would end
    // at the NUL.
    const Case cases[] = {
        {"double quotes", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 13\"\n", "Debian GNU/Linux 13"},
        {"single quotes", "PRETTY_NAME='Debian GNU/Linux 13'\n", "Debian GNU/Linux 13"},
        {"no quotes", "PRETTY_NAME=Arch Linux\n", "Arch Linux"},
        {"one quote alone", "PRETTY_NAME=\"\n", "\""},
        {"mismatched quotes stay", "PRETTY_NAME=\"Debian'\n", "\"Debian'"},
        {"escapes stay as written", "PRETTY_NAME=\"A \\\"B\\\" \\$C\"\n", "A \\\"B\\\" \\$C"},
        {"one pair only", "PRETTY_NAME=\"\"Debian\"\"\n", "\"Debian\""},
        {"blanks around key and value", "  PRETTY_NAME \t=  \"Fedora Linux 42\"  \n", "Fedora Linux 42"},
        {"blanks inside quotes stay", "PRETTY_NAME=\"  Spaced  \"\n", "  Spaced  "},
        {"Unicode white space is trimmed", "\u3000PRETTY_NAME\u00a0=\u2003openSUSE\u0085\u202f\n",
         "openSUSE"},
        {"the first line decides, even empty", "PRETTY_NAME=\nPRETTY_NAME=Later\n", "unknown"},
        {"empty quotes give unknown", "PRETTY_NAME=''\nPRETTY_NAME=Later\n", "unknown"},
        {"the first of two values", "PRETTY_NAME=First\nPRETTY_NAME=Second\n", "First"},
        {"CRLF like LF", "NAME=x\r\nPRETTY_NAME=\"Debian GNU/Linux 13\"\r\nID=debian\r\n",
         "Debian GNU/Linux 13"},
        {"a lone carriage return does not end a line", "NAME=x\rPRETTY_NAME=Hidden\n", "unknown"},
        {"a carriage return inside the value is trimmed at its end", "PRETTY_NAME=Mint\r\r\n", "Mint"},
        {"the last line needs no line feed", "ID=x\nPRETTY_NAME=Gentoo", "Gentoo"},
        {"the value is split at the first equals sign", "PRETTY_NAME=a=b\n", "a=b"},
        {"lines without an equals sign are skipped", "garbage\n# comment\nPRETTY_NAME=Alpine\n", "Alpine"},
        {"the key is matched exactly", "pretty_name=x\nPRETTY_NAME2=y\nXPRETTY_NAME=z\n", "unknown"},
        {"no PRETTY_NAME line", "NAME=Debian\nVERSION=13\n", "unknown"},
        {"an empty file", "", "unknown"},
        {"not UTF-8", "PRETTY_NAME=Caf\xe9\n", "unknown"},
        {"a NUL byte", std::string("PRETTY_NAME=A\0B\n", 16), "unknown"},
        {"a very long value is kept whole", "PRETTY_NAME=\"" + long_name + "\"\n", long_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Version, toolkit, locale and the installed flag are fillers here, as os_name comes from
        // the file alone.
        const DiagnosticsInput input =
            build_diagnostics_input(os_release(c.bytes), ProcessDiagnosticsSource{}, "1", "t", "", false);
        EXPECT_EQ(input.os_name, c.expected);
    }
    SCOPED_TRACE("missing file");
    EXPECT_EQ(
        build_diagnostics_input(missing_file(), ProcessDiagnosticsSource{}, "1", "t", "", false).os_name,
        "unknown");
    // A directory exists but cannot be read as a file, so it must end as "unknown" just like the
    // missing path above.
    EXPECT_EQ(build_diagnostics_input(dir_.string(), ProcessDiagnosticsSource{}, "1", "t", "", false).os_name,
              "unknown");
}

// Checks the escaping alone, then the body, then both inside a complete mailto address.
TEST(SupportMail, SubjectAndBodyArePercentEncodedByteByByte) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Letters, digits and the four marks - . _ ~ pass unchanged, and every other byte in the cases
    // becomes % with two upper-case hex digits. The em dash is three bytes in UTF-8 and so becomes
    // %E2%80%94. Bytes are not checked as text: a lone 0xFF gives %FF, and a NUL in the middle
    // does not end the string.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b\n", "a%20b%0A"},
        {"\u2014", "%E2%80%94"},
        {"/@:?&=+#%", "%2F%40%3A%3F%26%3D%2B%23%25"},
        {"\t\r!*'()", "%09%0D%21%2A%27%28%29"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xff", "%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_uri_text(c.text), c.escaped) << c.text;
    }
    const std::string body = support_mail_body("Vorna 2.0\nOS: Debian");
    // The body opens with three line feeds, which leave room to write above the rule of em dashes,
    // and the diagnostics follow below it.
    EXPECT_EQ(body, "\n\n\n\u2014\u2014\u2014\nVorna 2.0\nOS: Debian");
    // The address goes in as it is, with its @ unescaped, while subject and body are escaped. A
    // blank becomes %20 and not a plus sign, since mail programs take a plus in a mailto address
    // literally.
    EXPECT_EQ(build_mailto_uri("support@vornaapp.com", "Help me", body),
              "mailto:support@vornaapp.com?subject=Help%20me"
              "&body=%0A%0A%0A%E2%80%94%E2%80%94%E2%80%94%0AVorna%202.0%0AOS%3A%20Debian");
}

// ---------------------------------------------------------------- acknowledgements

std::string component_json(const std::string& name, const char* version) {
    // The name goes into the JSON unescaped, so callers must not pass quotes or backslashes.
    std::string json = R"({"name":")" + name + R"(")";
    // A null version leaves the member out altogether, which is not the same input as
    // "version":null.
    if (version != nullptr) json += R"(,"version":")" + std::string(version) + R"(")";
    return json + "}";
}

// Wraps finished entries and puts a comma before each but the first. The entries are inserted as
// given, so a malformed one makes the whole document malformed.
std::string document(std::initializer_list<std::string> entries) {
    std::string json = R"({"entries":[)";
    bool first = true;
    for (const std::string& entry : entries) {
        if (!first) json += ",";
        first = false;
        json += entry;
    }
    return json + "]}";
}

// Derives the licence's name from its id, so "MIT" gets the name "MIT licence". The id and text go
// in unescaped, and the components must already be JSON objects, as component_json returns them.
std::string entry_json(const std::string& license, const std::string& text,
                       std::initializer_list<std::string> components) {
    std::string json = R"({"license":")" + license + R"(","name":")" + license + R"( licence","text":")" +
                       text + R"(","components":[)";
    bool first = true;
    for (const std::string& component : components) {
        if (!first) json += ",";
        first = false;
        json += component;
    }
    return json + "]}";
}

// Unknown members are passed over at each level, nested ones included, and the order of the known
// ones does not matter. A null version or repository reads the same as an absent one.
TEST(Acknowledgements, AWellFormedDocumentReadsWhole) {
    const std::string text = R"(
      {"note": {"ignored": [1, {"deep": null}]},
       "entries": [
         {"license": "MIT", "name": "MIT License", "text": "Permission is hereby granted \u0026 \"so on\"",
          "extra": 5,
          "components": [
            {"name": "libfoo", "version": "1.2", "repository": "https://git.example/foo",
             "homepage": "https://foo.example", "checksum": "abc"},
            {"name": "libbar", "version": null, "repository": null}
          ]},
         {"components": [], "text": "", "name": "", "license": "0BSD"}
       ]}
    )";
    const std::vector<Attribution> expected = {
        {"MIT",
         "MIT License",
         "Permission is hereby granted & \"so on\"",
         {{"libfoo", "1.2", "https://git.example/foo", "https://foo.example"},
          {"libbar", std::nullopt, std::nullopt, std::nullopt}}},
        {"0BSD", "", "", {}},
    };
    EXPECT_EQ(parse_acknowledgements(text), expected);
    // A valid document without entries also gives an empty result, so emptiness by itself does not
    // tell a caller that reading failed.
    EXPECT_TRUE(parse_acknowledgements(R"({"entries":[]})").empty());
}

TEST(Acknowledgements, ADocumentThatDoesNotReadGivesNothing) {
    const std::string good = entry_json("MIT", "t", {component_json("a", "1")});
    // Reading is all or nothing: one fault anywhere drops the whole document. License, name, text
    // and components are required in an entry, and name in a component; null does not stand in for
    // a required string. Cutting three characters from a good document ends it inside its entry,
    // while " {}" or "," after the end shows that trailing content is refused too.
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "null",
        R"({})",
        R"({"entries":{}})",
        R"({"entries":[)" + good,
        document({good}).substr(0, document({good}).size() - 3),
        document({good}) + " {}",
        document({good}) + ",",
        R"({"entries":[{"license":"MIT","name":"n","text":"t"}]})",
        R"({"entries":[{"name":"n","text":"t","components":[]}]})",
        R"({"entries":[{"license":"MIT","text":"t","components":[]}]})",
        R"({"entries":[{"license":"MIT","name":"n","components":[]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"version":"1"}]}]})",
        R"({"entries":[{"license":null,"name":"n","text":"t","components":[]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"name":"a","version":1.0}]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"name":"a","homepage":true}]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"name":null}]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":{}}]})",
        // A member given twice, known or not, at any level.
        R"({"entries":[],"entries":[]})",
        R"({"entries":[{"license":"MIT","license":"MIT","name":"n","text":"t","components":[]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"name":"a","name":"b"}]}]})",
        R"({"entries":[{"license":"MIT","name":"n","text":"t","components":[{"name":"a","x":1,"x":1}]}]})",
        R"({"x":1,"x":2,"entries":[]})",
        // Text that is not JSON's.
        "{\"entries\":[{\"license\":\"M\xffT\",\"name\":\"n\",\"text\":\"t\",\"components\":[]}]}",
        R"({"entries":[{"license":"\ud800","name":"n","text":"t","components":[]}]})",
        R"({'entries':[]})",
        R"({"entries":[],})",
    };
    for (const std::string& text : cases) {
        EXPECT_TRUE(parse_acknowledgements(text).empty()) << text;
    }
}

std::vector<std::pair<std::string, std::string>> rows(const std::vector<Attribution>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Attribution& entry : entries) {
        // Merging must leave one component in each entry. This is an EXPECT because the fatal
        // ASSERT form cannot be used in a function that returns a value.
        EXPECT_EQ(entry.components.size(), 1u);
        out.emplace_back(component_names(entry) + "@" + entry.components.front().version.value_or("-"),
                         entry.license + ":" + entry.text);
    }
    return out;
}

// A repeat is dropped only when name, version, licence id and text all agree. Each case feeds
// whole documents in and compares the rows in order, so sorting and dropping are checked together.
TEST(Acknowledgements, MergingDropsRepeatsAndSortsByNameThenVersion) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> documents;
        Rows expected;
    };
    // Versions compare as bytes, so 1.10.0 comes before 1.9.0 because '1' is less than '9'. Names
    // compare in lower case: "Ibis" precedes "iguana" since b comes before g, and "ébauche"
    // precedes "Éclair" once both start with é. Rows equal in name and version keep document
    // order, which is why MIT stays ahead of 0BSD.
    const Case cases[] = {
        {"the same package, version, licence and text twice is one row",
         {document({entry_json("MIT", "t", {component_json("glib", "2.84")})}),
          document({entry_json("MIT", "t", {component_json("glib", "2.84")})})},
         {{"glib@2.84", "MIT:t"}}},
        {"another licence text is another row",
         {document({entry_json("MIT", "t", {component_json("glib", "2.84")})}),
          document({entry_json("MIT", "t2", {component_json("glib", "2.84")})})},
         {{"glib@2.84", "MIT:t"}, {"glib@2.84", "MIT:t2"}}},
        {"another licence id is another row, in document order",
         {document({entry_json("MIT", "t", {component_json("glib", "2.84")}),
                    entry_json("0BSD", "t", {component_json("glib", "2.84")})})},
         {{"glib@2.84", "MIT:t"}, {"glib@2.84", "0BSD:t"}}},
        {"with and without a version are two rows, without first",
         {document({entry_json("MIT", "t", {component_json("curl", "8.14")})}),
          document({entry_json("MIT", "t", {component_json("curl", nullptr)})})},
         {{"curl@-", "MIT:t"}, {"curl@8.14", "MIT:t"}}},
        {"names sort without regard to case, versions as bytes",
         {document({entry_json("MIT", "t",
                               {component_json("C", "1"), component_json("b", "1.9.0"),
                                component_json("A", "1"), component_json("b", "1.10.0")})})},
         {{"A@1", "MIT:t"}, {"b@1.10.0", "MIT:t"}, {"b@1.9.0", "MIT:t"}, {"C@1", "MIT:t"}}},
        {"lower-casing is Unicode's and the same in every locale",
         {document({entry_json(
             "MIT", "t",
             {component_json("\u00c9clair", "1"), component_json("iguana", "1"), component_json("Ibis", "1"),
              component_json("hat", "1"), component_json("\u00e9bauche", "1")})})},
         {{"hat@1", "MIT:t"},
          {"Ibis@1", "MIT:t"},
          {"iguana@1", "MIT:t"},
          {"\u00e9bauche@1", "MIT:t"},
          {"\u00c9clair@1", "MIT:t"}}},
        {"a malformed first document leaves the second's rows",
         {"{\"entries\":[", document({entry_json("Zlib", "z", {component_json("zlib", "1.3")})})},
         {{"zlib@1.3", "Zlib:z"}}},
        {"a repeated member spoils only its own document",
         {document({entry_json("MIT", "t", {component_json("pango", "1.56")})}),
          R"({"entries":[],"entries":[]})"},
         {{"pango@1.56", "MIT:t"}}},
        {"both malformed give nothing", {"[", R"({"entries":null})"}, {}},
        {"an attribution without components gives nothing",
         {document({entry_json("MIT", "t", {}), entry_json("ISC", "i", {component_json("x", "1")})})},
         {{"x@1", "ISC:i"}}},
        {"no documents", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rows(merge_acknowledgements(c.documents)), c.expected);
    }
}

TEST(Acknowledgements, EntriesKeepEveryFieldOfTheirComponent) {
    // One entry with two components is split into two attributions that each repeat its licence,
    // name and text. The ampersand and angle brackets must come through unescaped.
    const auto merged = merge_acknowledgements({document({R"({"license":"MIT","name":"MIT License","text":"T",
        "components":[{"name":"a & <b>","version":"1","repository":"https://r","homepage":"https://h"},
                      {"name":"z"}]})"})});
    // Fatal on a mismatch, because the lines below index both elements.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0],
              (Attribution{"MIT", "MIT License", "T", {{"a & <b>", "1", "https://r", "https://h"}}}));
    EXPECT_EQ(merged[1],
              (Attribution{"MIT", "MIT License", "T", {{"z", std::nullopt, std::nullopt, std::nullopt}}}));
}

TEST(Acknowledgements, NamesAndKeys) {
    // Two components in one attribution, as a parsed document may hold before merging splits them.
    const Attribution several{"MIT", "n", "text\nmore", {{"a", "1", {}, {}}, {"b", std::nullopt, {}, {}}}};
    EXPECT_EQ(component_names(several), "a, b");
    // The key joins name@version pairs with commas, then adds licence id and text on new lines. A
    // missing version leaves nothing after the @, and the licence's name "n" does not appear, so
    // two entries differing only in that name share a key.
    EXPECT_EQ(acknowledgement_key(several), "a@1,b@\nMIT\ntext\nmore");
    EXPECT_EQ(component_names(Attribution{}), "");
    // With all parts empty only the two separating line feeds remain.
    EXPECT_EQ(acknowledgement_key(Attribution{}), "\n\n");
}

}  // namespace
}  // namespace vorna::ui
