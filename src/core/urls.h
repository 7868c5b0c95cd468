#pragma once

// The address rules every request and the sign-in share: how a request
// address is joined, how a query value is percent-encoded, how an address is
// split, and which verification addresses may be shown and opened.

#include <optional>
#include <string>
#include <string_view>

#include "core/core_config.h"
#include "core/core_error.h"

namespace vorna::core {

// The base without its trailing "/"s, "/", the version without leading and
// trailing "/"s, then `path` (which begins with "/", maybe with a query) as is.
std::string join_api_url(const CoreConfig& config, std::string_view path);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" with
// upper-case hex digits (each byte of a non-ASCII character on its own).
std::string percent_encode_query(std::string_view text);

struct SplitUrl {
    std::string scheme;  // ASCII letters lower-cased
    std::optional<std::string> host;
    std::string path;

    friend bool operator==(const SplitUrl&, const SplitUrl&) = default;
};

// The scheme (before the first ":", a letter followed by letters, digits,
// "+", "-", "."), the host of an authority after "//" (after its last "@",
// inside "[...]" for IPv6, cut at ":"; an empty host is none) and the path, up
// to the first "?" or "#". Host and path are percent-decoded, bytes that do
// not form UTF-8 replaced by U+FFFD. None when there is no valid scheme.
std::optional<SplitUrl> split_url(std::string_view text);

// The address of the device grant's approval page, as the service sent it.
// It is handed to the desktop's URI launcher, so only an https address with a
// host passes (http too while `allow_insecure` is set, for loopback tests):
// a file:, smb: or custom-scheme address could make the desktop open a local
// file or an arbitrary handler. Anything else is Serialization "unusable
// verification URL". The text that passes is returned unchanged.
CoreResult<std::string> validate_verification_url(std::string url, bool allow_insecure = false);

}  // namespace vorna::core
