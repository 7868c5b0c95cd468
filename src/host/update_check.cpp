/*
 * Asks a release manifest over https whether a newer AppImage exists and tells the window. A
 * scheduled loop calls check_for_update, which sends the request, decodes the JSON body into a
 * Release, and compares its version with the running one. The UpdateChecker carries the entity tag
 * and the last decoded release from one check to the next, so an unchanged manifest need not be
 * sent again. Failures are logged at debug level and never stop the loop. The loop holds the
 * checker and the window weakly and ends once either is gone.
 */
#include "host/update_check.h"

#include <charconv>
#include <format>
#include <utility>

#include "api/json_reader.h"
#include "base/ascii.h"
#include "base/log.h"
#include "config.h"
#include "host/window_port.h"
#include "transport/transport_error.h"

namespace vorna::host {

namespace {

using api::JsonCursor;
using api::JsonKind;

// An artifact's members are all ignored; an empty array stands for one too.
bool read_artifact(JsonCursor& cursor) {
    // Members are skipped unread, whatever their type. As in the other readers here, false means
    // stop at once; decode_release then takes the message from the cursor.
    switch (cursor.peek()) {
        case JsonKind::Object: {
            if (!cursor.begin_object()) return false;
            bool first = true;
            std::string_view key;
            for (;;) {
                switch (cursor.next_member(first, key)) {
                    case JsonCursor::Step::Member:
                        if (!cursor.skip_value()) return false;
                        break;
                    case JsonCursor::Step::End:
                        return true;
                    default:
                        return false;
                }
            }
        }
        case JsonKind::Array: {
            if (!cursor.begin_array()) return false;
            bool first = true;
            const auto step = cursor.next_element(first);
            if (step == JsonCursor::Step::End) return true;
            if (step == JsonCursor::Step::Element) {
                return cursor.fail_at_next("invalid length 1, expected struct Artifact with 0 elements");
            }
            return false;
        }
        default:
            return cursor.fail_invalid_type("struct Artifact");
    }
}

bool read_artifact_map(JsonCursor& cursor, std::map<std::string, Artifact>& out) {
    if (cursor.peek() != JsonKind::Object) return cursor.fail_invalid_type("a map");
    if (!cursor.begin_object()) return false;
    bool first = true;
    std::string_view key;
    for (;;) {
        switch (cursor.next_member(first, key)) {
            case JsonCursor::Step::Member: {
                // The key may live in the reader's scratch buffer: copy it first.
                std::string name(key);
                if (!read_artifact(cursor)) return false;
                // Only the architecture name carries information, since newer_release_version just
                // asks whether the key is there. A repeated name is accepted and leaves one entry.
                out.insert_or_assign(std::move(name), Artifact{});
                break;
            }
            case JsonCursor::Step::End:
                return true;
            default:
                return false;
        }
    }
}

// Unknown members are skipped, so the manifest can grow without breaking this reader. A repeated
// "version" or "appimage" is an error, and so is a missing "version". A missing "appimage" is
// allowed: the map stays empty, and newer_release_version then finds no build for any
// architecture.
bool read_release(JsonCursor& cursor, Release& release) {
    if (cursor.peek() != JsonKind::Object) return cursor.fail_invalid_type("struct Release");
    if (!cursor.begin_object()) return false;
    bool first = true;
    bool has_version = false;
    bool has_appimage = false;
    std::string_view key;
    for (;;) {
        switch (cursor.next_member(first, key)) {
            case JsonCursor::Step::Member:
                if (key == "version") {
                    if (has_version) return cursor.fail("duplicate field `version`");
                    has_version = true;
                    if (cursor.peek() != JsonKind::String) return cursor.fail_invalid_type("a string");
                    if (!cursor.read_string(release.version)) return false;
                } else if (key == "appimage") {
                    if (has_appimage) return cursor.fail("duplicate field `appimage`");
                    has_appimage = true;
                    if (!read_artifact_map(cursor, release.appimage)) return false;
                } else if (!cursor.skip_value()) {
                    return false;
                }
                break;
            case JsonCursor::Step::End:
                if (!has_version) return cursor.fail("missing field `version`");
                return true;
            default:
                return false;
        }
    }
}

// An https address with a host: the only kind the manifest is fetched from.
bool is_https_with_host(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || !base::ascii_iequals(url.substr(0, scheme.size()), scheme)) {
        return false;
    }
    const std::string_view rest = url.substr(scheme.size());
    const char first = rest.front();
    return first != '/' && first != '?' && first != '#' && first != ':' && first != '@';
}

}  // namespace

std::expected<Release, std::string> decode_release(std::string_view body) {
    JsonCursor cursor(body);
    Release release;
    // finish() must succeed too, so a body whose release object reads well can still be refused
    // for how it ends.
    if (!read_release(cursor, release) || !cursor.finish()) return std::unexpected(cursor.error().text());
    return release;
}

std::optional<std::string> header_value(const std::vector<transport::HttpHeader>& headers,
                                        std::string_view name) {
    for (const auto& [header_name, value] : headers) {
        // HTTP header names ignore case, so "ETag" matches "etag". With repeated headers the first
        // one counts.
        if (base::ascii_iequals(header_name, name)) return value;
    }
    return std::nullopt;
}

// Every part must be a decimal number that fits 64 bits, with one leading '+' allowed. "1.4.0"
// gives 1, 4, 0 and "+2.1" gives 2, 1; "", "1.", "1..2" and "1.0-beta" give none.
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The digits were checked above, so what can still go wrong here is a number too large for
        // 64 bits.
        if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Gives the release's version text only when it is strictly newer and built for this architecture.
// Parts compare as numbers from the left, with missing ones counted as 0: 1.10 is newer than 1.9,
// while 1.4 and 1.4.0 are equal and give none. A version that does not parse on either side also
// gives none.
std::optional<std::string> newer_release_version(std::string_view current, std::string_view architecture,
                                                 const Release& release) {
    if (!release.appimage.contains(std::string(architecture))) return std::nullopt;
    const auto ours = parse_dotted_version(current);
    const auto theirs = parse_dotted_version(release.version);
    if (!ours || !theirs) return std::nullopt;
    const std::size_t length = std::max(ours->size(), theirs->size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t a = i < ours->size() ? (*ours)[i] : 0;
        const std::uint64_t b = i < theirs->size() ? (*theirs)[i] : 0;
        if (a != b) {
            if (b > a) return release.version;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::shared_ptr<UpdateChecker> update_checker_new(std::shared_ptr<transport::HttpTransport> transport,
                                                  desktop::PackagingKind kind) {
    // Other kinds of packaging get a null checker, which check_for_update and the loop both take
    // as nothing to do.
    if (kind != desktop::PackagingKind::AppImage) return nullptr;
    return update_checker_for(std::move(transport), VORNA_RELEASE_MANIFEST_URL, VORNA_VERSION);
}

std::shared_ptr<UpdateChecker> update_checker_for(std::shared_ptr<transport::HttpTransport> transport,
                                                  std::string manifest_url, std::string current_version,
                                                  std::string architecture) {
    if (!is_https_with_host(manifest_url)) {
        log_debug("the release manifest address is not an https address; updates are not checked");
        return nullptr;
    }
    auto checker = std::make_shared<UpdateChecker>();
    checker->manifest_url = std::move(manifest_url);
    checker->current_version = std::move(current_version);
    checker->architecture = std::move(architecture);
    checker->transport = std::move(transport);
    return checker;
}

// Both pointers are taken by value, so the coroutine keeps the checker alive across the request;
// the window is held weakly and may close meanwhile.
async::Task<void> check_for_update(std::shared_ptr<UpdateChecker> checker, std::weak_ptr<WindowPort> window) {
    if (!checker) co_return;
    transport::HttpRequest request;
    request.method = transport::HttpMethod::Get;
    request.url = checker->manifest_url;
    // A tag exists only after a 200 answer that decoded, so whenever the server is asked
    // conditionally, `latest` holds a release to fall back on for a 304.
    if (checker->etag) request.headers.emplace_back("if-none-match", *checker->etag);

    const transport::HttpOutcome outcome = co_await checker->transport->execute(std::move(request));
    if (!outcome) {
        log_debug(std::format("the release manifest was not reached ({})",
                              transport::transport_error_text(outcome.error())));
    } else if (outcome->status == 200) {
        auto release = decode_release(outcome->body);
        if (!release) {
            // The stored tag stays, so the next check asks the same question.
            log_debug("the release manifest did not decode");
        } else {
            // Tag and release change together. An answer without the header clears the old tag, so
            // the next request is unconditional.
            checker->etag = header_value(outcome->headers, "etag");
            checker->latest = std::move(*release);
        }
    } else if (outcome->status != 304) {
        log_debug(std::format("the release manifest answered {}", outcome->status));
    }

    // Reached after every outcome. On a 304 or a failure the release from an earlier check is
    // compared again, so a passing network error does not withdraw an update already shown.
    // Without any release so far, the window is told there is none.
    std::optional<std::string> update;
    if (checker->latest) {
        update = newer_release_version(checker->current_version, checker->architecture, *checker->latest);
    }
    if (const auto shown = window.lock()) shown->set_available_update(std::move(update));
}

namespace {

async::Task<void> update_check_loop(std::weak_ptr<UpdateChecker> checker, std::weak_ptr<WindowPort> window,
                                    std::shared_ptr<async::Sleeper> sleeper) {
    for (;;) {
        {
            // The strong reference is moved into the check and is gone before the sleep, so the
            // loop does not keep the checker alive between checks. If either side disappears
            // during the sleep, the loop notices on waking and ends.
            auto strong = checker.lock();
            if (!strong || window.expired()) co_return;
            co_await check_for_update(std::move(strong), window);
        }
        co_await sleeper->sleep(kUpdateCheckIntervalMs);
    }
}

}  // namespace

// The first check comes before the first sleep. An empty `checker` pointer ends the loop on its
// first pass, without a request.
async::JoinHandle<void> schedule_update_checks(std::weak_ptr<UpdateChecker> checker,
                                               std::weak_ptr<WindowPort> window,
                                               std::shared_ptr<async::Sleeper> sleeper) {
    return async::spawn_local(update_check_loop(std::move(checker), std::move(window), std::move(sleeper)));
}

}  // namespace vorna::host
