#pragma once

// The update check of AppImage builds.
//
// Other packaging kinds are updated by their package manager, so only an
// AppImage looks for a newer release itself: it reads a small JSON manifest
// from the download host, revalidated with its entity tag, and tells the
// window whether a newer release with an AppImage for this machine's
// architecture exists. Failures are quiet (DEBUG lines only) and keep what
// the last good manifest said. Nothing downloaded is ever run: the window
// only shows a banner.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/sleeper.h"
#include "async/spawn.h"
#include "async/task.h"
#include "desktop/packaging.h"
#include "transport/http.h"

namespace vorna::host {

class WindowPort;

// The manifest's key for this build's processor.
#if defined(__x86_64__)
inline constexpr std::string_view kReleaseArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kReleaseArchitecture = "aarch64";
#else
// No AppImage is published for other processors: no manifest key matches.
inline constexpr std::string_view kReleaseArchitecture = "unknown";
#endif

// One architecture's download; only its presence matters.
struct Artifact {
    bool operator==(const Artifact&) const = default;
};

// The release manifest.
struct Release {
    std::string version;
    // Architecture name → its AppImage; a later entry for the same name
    // replaces an earlier one.
    std::map<std::string, Artifact> appimage;

    bool operator==(const Release&) const = default;
};

// Reads a manifest: an object with a text "version" (required) and an object
// "appimage" (optional) mapping names to objects (an empty array is taken
// too); other members are skipped, a member given twice and anything but
// white space after the value make it unreadable. The failure's text is the
// reader's.
std::expected<Release, std::string> decode_release(std::string_view body);

// A copy of the first header value whose name equals `name` (ASCII letters
// compared without case).
std::optional<std::string> header_value(const std::vector<transport::HttpHeader>& headers,
                                        std::string_view name);

// A dotted version: each part an unsigned 64-bit decimal with an optional
// leading "+". Anything else (an empty part, a sign "-", letters, overflow)
// makes the whole text unreadable.
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text);

// The release's version text, exactly as written, when it is newer than
// `current` (positions compared in order, a missing position counting as 0)
// and the release has an AppImage for `architecture`; otherwise none.
std::optional<std::string> newer_release_version(std::string_view current, std::string_view architecture,
                                                 const Release& release);

// The checker's state; used only on the main thread.
struct UpdateChecker {
    std::string manifest_url;
    std::string current_version;
    std::string architecture;
    std::shared_ptr<transport::HttpTransport> transport;
    // The entity tag of the last manifest read and that manifest.
    std::optional<std::string> etag;
    std::optional<Release> latest;
};

// A checker for an AppImage build (the program's manifest address and
// version); nothing for any other packaging kind.
std::shared_ptr<UpdateChecker> update_checker_new(std::shared_ptr<transport::HttpTransport> transport,
                                                  desktop::PackagingKind kind);

// The same with the address and version given. The manifest is only ever
// fetched over https: any other address gives no checker (a DEBUG line says
// why).
std::shared_ptr<UpdateChecker> update_checker_for(
    std::shared_ptr<transport::HttpTransport> transport, std::string manifest_url,
    std::string current_version, std::string architecture = std::string(kReleaseArchitecture));

// One check: fetch (with "if-none-match" when a tag is stored), keep what a
// good answer says, then tell the window's update banner, if the window
// still exists, what the stored manifest offers.
async::Task<void> check_for_update(std::shared_ptr<UpdateChecker> checker, std::weak_ptr<WindowPort> window);

inline constexpr std::uint64_t kUpdateCheckIntervalMs = 86'400'000;

// Checks now and then every day of `sleeper` time, on the thread-default
// main context, for as long as both the checker and the window exist.
async::JoinHandle<void> schedule_update_checks(std::weak_ptr<UpdateChecker> checker,
                                               std::weak_ptr<WindowPort> window,
                                               std::shared_ptr<async::Sleeper> sleeper);

}  // namespace vorna::host
