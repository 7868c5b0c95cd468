// The configuration's default and the address rules: joining, query
// encoding, splitting and the verification address check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "core/core_config.h"
#include "core/urls.h"

namespace {

using vorna::core::CoreConfig;
using vorna::core::SplitUrl;

// Checks how service addresses are built and taken apart: the default configuration, joining base,
// version and path, query encoding, splitting, and the check on a verification address. Several
// tests are tables of inputs and expected results walked by one loop, so a new rule is usually a
// new row. The joining test builds its input with config_with, which sets only the base and
// version and leaves the other CoreConfig fields at their defaults. No state is shared, so the
// tests can run in any order.
CoreConfig config_with(std::string base, std::string version) {
    CoreConfig config;
    config.api_base = std::move(base);
    config.api_version = std::move(version);
    return config;
}

TEST(CoreConfigDefault, BuiltInHttpsBaseAndVersion) {
    const CoreConfig config = vorna::core::core_config_default();
    EXPECT_EQ(config.api_base, VORNA_SERVICE_BASE_URL);
    EXPECT_EQ(config.api_version, VORNA_API_VERSION);
    // Checked apart from the macro comparison, so changing the macro to a plain http address still
    // fails here.
    EXPECT_TRUE(config.api_base.starts_with("https://"));
    EXPECT_EQ(config.accept_language, std::nullopt);
    EXPECT_FALSE(config.allow_insecure);
}

TEST(JoinApiUrl, SlashesTable) {
    struct Case {
        std::string base, version, path, url;
    };
    const std::vector<Case> cases = {
        {"https://api.example", "2", "/sync", "https://api.example/2/sync"},
        {"https://api.example/", "2", "/sync", "https://api.example/2/sync"},
        {"https://api.example//", "2", "/sync", "https://api.example/2/sync"},
        {"https://api.example///", "/2/", "/account", "https://api.example/2/account"},
        {"https://api.example", "//v2//", "/sync?cursor=a%3D", "https://api.example/v2/sync?cursor=a%3D"},
        {"api.example", "2", "/account", "api.example/2/account"},  // no scheme still joins
        {"https://api.example/base/", "2", "/sync", "https://api.example/base/2/sync"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorna::core::join_api_url(config_with(c.base, c.version), c.path), c.url) << c.base;
    }
}

// Encoding works on bytes, not characters: the two bytes C3 A9 become "%C3%A9". A space becomes
// "%20" rather than "+", and a literal "+" becomes "%2B". The row starting with a zero byte passes
// its length of 3, because the literal would otherwise end at that byte.
TEST(PercentEncodeQuery, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b/c?d=e&f", "a%20b%2Fc%3Fd%3De%26f"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"", ""},
        {"\xc3\xa9", "%C3%A9"},
        {"abc==", "abc%3D%3D"},
        {"+%", "%2B%25"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(vorna::core::percent_encode_query(text), encoded);
}

// An empty optional means the text has no usable scheme; an empty host inside a result means the
// scheme was read but no host was found. The scheme is lowercased while the host keeps its case,
// user info ends at the last "@", and port, query and fragment are dropped. Escapes are decoded,
// but a lone "%" stays.
TEST(SplitUrl, Table) {
    struct Case {
        std::string text;
        std::optional<SplitUrl> parts;
    };
    const std::vector<Case> cases = {
        {"https://example.com/device?x=1#f", SplitUrl{"https", "example.com", "/device"}},
        {"HTTPS://Example.com", SplitUrl{"https", "Example.com", ""}},
        {"https://user:pw@host.example:8443/p", SplitUrl{"https", "host.example", "/p"}},
        {"https://a@b@host/p", SplitUrl{"https", "host", "/p"}},
        {"https://[2001:db8::1]:8443/p", SplitUrl{"https", "2001:db8::1", "/p"}},
        {"https:///x", SplitUrl{"https", std::nullopt, "/x"}},
        {"https://:443/x", SplitUrl{"https", std::nullopt, "/x"}},
        {"mailto:someone@example.com", SplitUrl{"mailto", std::nullopt, "someone@example.com"}},
        {"web+app.x-1:rest", SplitUrl{"web+app.x-1", std::nullopt, "rest"}},
        {"https://h/a%20b%2Fc", SplitUrl{"https", "h", "/a b/c"}},
        {"https://h%41/%ff", SplitUrl{"https", "hA", "/\xef\xbf\xbd"}},  // undecodable byte → U+FFFD
        {"https://h/100%", SplitUrl{"https", "h", "/100%"}},
        {"example.com/path", std::nullopt},
        {"1https://host/p", std::nullopt},
        {":nothing", std::nullopt},
        {"ht tp://host", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::core::split_url(c.text), c.parts) << c.text;
}

TEST(ValidateVerificationUrl, OnlyHttpsAddressesWithAHostPass) {
    const std::vector<std::string> accepted = {
        "https://vorna.example/device",
        "https://user:pw@vorna.example:8443/device?code=ABCD",
        "https://[2001:db8::1]/device",
        "HTTPS://vorna.example/",
    };
    for (const auto& url : accepted) {
        auto result = vorna::core::validate_verification_url(url);
        ASSERT_TRUE(result.has_value()) << url;
        // The address comes back exactly as given, with its user info, port, query and uppercase
        // scheme, not rebuilt from the split parts.
        EXPECT_EQ(*result, url);
    }
    const std::vector<std::string> refused = {
        "https:///device",           // empty host
        "vorna.example/device",      // no scheme
        "1https://vorna.example/x",  // scheme begins with a digit
        "http://vorna.example/device",
        "file://host/etc/passwd",
        "smb://server/share",
        "vorna-handler://host/x",
        "javascript:alert(1)",
        "",
    };
    for (const auto& url : refused) {
        auto result = vorna::core::validate_verification_url(url);
        // Must stop the test here, since the next line reads the error, which exists only on a
        // refusal.
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error().display(), "serialization failure: unusable verification URL") << url;
    }
}

// The flag adds http to the accepted schemes and changes nothing else: a file address or an empty
// host is refused even when it is set.
TEST(ValidateVerificationUrl, PlainHttpOnlyWhileInsecureIsAllowed) {
    EXPECT_TRUE(vorna::core::validate_verification_url("http://127.0.0.1:8080/device", true).has_value());
    EXPECT_FALSE(vorna::core::validate_verification_url("http://127.0.0.1:8080/device", false).has_value());
    EXPECT_FALSE(vorna::core::validate_verification_url("file://host/x", true).has_value());
    EXPECT_FALSE(vorna::core::validate_verification_url("http:///x", true).has_value());
}

}  // namespace
