/*
 * Runs a table of addresses through uri_may_be_opened and compares each answer with the expected
 * one. The check works on the text alone, so no desktop, bus or main loop is needed. Each row
 * becomes a test of its own, and a new rule is covered by adding a row.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "desktop/uri_opener.h"

namespace {

struct UriCase {
    std::string uri;
    bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of UriCase.
// Failure messages then show the quoted address instead of raw bytes.
void PrintTo(const UriCase& c, std::ostream* os) {
    *os << '"' << c.uri << '"';
}

class UriMayBeOpened : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriMayBeOpened, OnlyWebAddressesWithAHostAndMailAddressesReachTheDesktop) {
    EXPECT_EQ(vorna::desktop::uri_may_be_opened(GetParam().uri), GetParam().allowed) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriMayBeOpened,
    ::testing::Values(UriCase{"https://vornaapp.com/device?user_code=WDJB-MJHT&x=1", true},
                      UriCase{"HTTPS://Vornaapp.com/", true}, UriCase{"http://example.com/path#frag", true},
                      UriCase{"https://[::1]:8443/x", true}, UriCase{"https://user@example.com/", true},
                      UriCase{"https://example.com/caf%C3%A9", true},
                      UriCase{"mailto:support@vornaapp.com", true},
                      UriCase{"MAILTO:support@vornaapp.com?subject=Hello", true},
                      // Without a host there is nothing to browse to.
                      UriCase{"https://", false}, UriCase{"https:///path", false},
                      UriCase{"http:example.com", false}, UriCase{"mailto:", false},
                      UriCase{"mailto:?subject=x", false},
                      // Schemes whose handlers run local things.
                      UriCase{"file:///etc/passwd", false}, UriCase{"javascript:alert(1)", false},
                      UriCase{"data:text/html,<b>x</b>", false}, UriCase{"ftp://example.com/", false},
                      UriCase{"vorna://open", false}, UriCase{"x-scheme-handler/https", false},
                      UriCase{"steam://run/1", false},
                      // The handler is chosen from the raw text: no scheme, no launch.
                      UriCase{"", false}, UriCase{"example.com", false},
                      UriCase{" https://example.com", false}, UriCase{"//example.com/x", false}));

}  // namespace
