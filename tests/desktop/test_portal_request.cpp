// Portal requests: path prediction, tokens, answers of every shape from the
// fake portal, abandonment, and the packaging kind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/packaging.h"
#include "desktop/portal_request.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

using test::PortalTest;

// Only colons at the front are dropped: "::1.42" loses both and gives "1_42", while ":a:b.c" keeps
// its inner colon and gives "a:b_c". A lone colon leaves nothing.
TEST(RequestPath, SenderPartDropsEveryLeadingColonAndMakesDotsUnderscores) {
    const struct {
        const char* unique_name;
        const char* part;
    } cases[] = {
        {":1.42", "1_42"},  {"::1.42", "1_42"}, {":abc", "abc"},
        {"1.2.3", "1_2_3"}, {":", ""},          {":a:b.c", "a:b_c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_sender_part(c.unique_name), c.part) << c.unique_name;
    }
    // The portal builds the request's path from the caller's bus name and its handle token.
    // Predicting the same path is what allows subscribing to it before the call is sent.
    EXPECT_EQ(request_object_path(":1.42", "vorna_secret_0"),
              "/org/freedesktop/portal/desktop/request/1_42/vorna_secret_0");
}

// Each source has its own counter, so drawing from the launcher source does not move the secret
// one on.
TEST(HandleTokens, CountFromZeroPerSource) {
    HandleTokenSource secret("vorna_secret");
    HandleTokenSource launcher("vorna_launcher");
    EXPECT_EQ(next_handle_token(secret), "vorna_secret_0");
    EXPECT_EQ(next_handle_token(secret), "vorna_secret_1");
    EXPECT_EQ(next_handle_token(launcher), "vorna_launcher_0");
    // The member and the free function draw from the same counter: after 0 and 1 above, this gives
    // 2.
    EXPECT_EQ(secret.next(), "vorna_secret_2");
}

TEST(ResponseReading, EveryShape) {
    const struct {
        const char* text;  // the signal's parameters in GVariant text form
        bool answered;
        // Code and results are compared only for the rows marked as answered; in the others they
        // are fillers.
        std::uint32_t code;
        std::size_t results;
    } cases[] = {
        {"(uint32 0, {'token': <'t'>})", true, 0, 1},
        {"(uint32 2, @a{sv} {})", true, 2, 0},
        {"(uint32 1,)", true, 1, 0},               // only the code
        {"(uint32 0, 'not a dict')", true, 0, 0},  // a stray second value reads as no results
        {"('not a code',)", false, 0, 0},
        {"(int32 0, @a{sv} {})", false, 0, 0},
        {"()", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Without an expected type, the text alone decides the types. A bare 0 would parse as
        // int32, hence the uint32 prefix, and an empty dictionary needs @a{sv} because it has no
        // entries to infer from.
        GVariant* parameters = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
        ASSERT_NE(parameters, nullptr) << c.text;
        const auto response = read_portal_response(parameters);
        // Released before the results are looked at, so the response has to keep its own hold on
        // them.
        g_variant_unref(parameters);
        const auto* answered = std::get_if<PortalAnswered>(&response);
        ASSERT_EQ(answered != nullptr, c.answered) << c.text;
        if (!answered) {
            EXPECT_TRUE(std::holds_alternative<PortalMalformed>(response)) << c.text;
            continue;
        }
        EXPECT_EQ(answered->code, c.code) << c.text;
        // The results are a dictionary in every answered shape, even for "(uint32 1,)", which
        // carries none. Callers can look up keys without checking for null or for another type.
        ASSERT_TRUE(g_variant_is_of_type(answered->results.get(), G_VARIANT_TYPE_VARDICT)) << c.text;
        EXPECT_EQ(g_variant_n_children(answered->results.get()), c.results) << c.text;
    }
}

// Flatpak is decided by the file alone and beats a set APPIMAGE. With no such file, APPIMAGE
// counts only if it is non-empty valid UTF-8; otherwise the kind is Other.
TEST(Packaging, FlatpakFileWinsThenAppImageThenOther) {
    test::TempDir dir;
    const std::string info = dir.path() + "/flatpak-info";
    const std::string link = dir.path() + "/link";
    const std::string dangling = dir.path() + "/dangling";
    std::ofstream(info) << "[Application]\n";
    ASSERT_EQ(symlink(info.c_str(), link.c_str()), 0);
    // The link itself exists but its target does not. The check follows links, so this reads as no
    // Flatpak file, while the link to the real file counts as one.
    ASSERT_EQ(symlink((dir.path() + "/nothing").c_str(), dangling.c_str()), 0);
    const std::string missing = dir.path() + "/missing";

    const struct {
        const std::string* flatpak_info;
        // No value unsets the variable for the case; an empty string sets it to empty, which is a
        // case of its own.
        std::optional<std::string> appimage;
        PackagingKind kind;
    } cases[] = {
        {&info, "/opt/Vorna.AppImage", PackagingKind::Flatpak},
        {&link, std::nullopt, PackagingKind::Flatpak},
        {&dangling, std::nullopt, PackagingKind::Other},
        {&missing, "/opt/Vorna.AppImage", PackagingKind::AppImage},
        {&missing, "", PackagingKind::Other},
        {&missing, "/opt/\xff\xfe.AppImage", PackagingKind::Other},
        {&missing, std::nullopt, PackagingKind::Other},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so each case starts from its own setting of the
        // variable.
        test::ScopedEnv appimage("APPIMAGE", c.appimage);
        EXPECT_EQ(packaging_kind(*c.flatpak_info), c.kind)
            << *c.flatpak_info << " / " << c.appimage.value_or("-");
    }
}

TEST(EnvVar, NonEmptyUtf8Only) {
    test::ScopedEnv set("VORNA_TEST_VARIABLE", "value");
    EXPECT_EQ(env_var_nonempty("VORNA_TEST_VARIABLE"), "value");
    {
        test::ScopedEnv empty("VORNA_TEST_VARIABLE", "");
        EXPECT_EQ(env_var_nonempty("VORNA_TEST_VARIABLE"), std::nullopt);
    }
    {
        // 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF.
        // 0x28 is a plain "(", so the text is invalid and reads as if the variable were not set.
        test::ScopedEnv bad("VORNA_TEST_VARIABLE", "\xc3\x28");
        EXPECT_EQ(env_var_nonempty("VORNA_TEST_VARIABLE"), std::nullopt);
    }
    test::ScopedEnv unset("VORNA_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(env_var_nonempty("VORNA_TEST_VARIABLE"), std::nullopt);
}

// One request through the Background interface of the fake portal, the way
// every portal user goes: bus, token, request, call, wait.
struct RoundTrip {
    // Holds the error of whichever step failed first, the bus or the method call.
    std::expected<void, std::string> called;
    // Empty when the round trip never got as far as waiting. That differs from PortalNoAnswer,
    // which means it waited and heard nothing.
    std::optional<PortalResponse> response;
    // The path predicted on our side, kept here because the request itself is moved away before
    // the trip ends.
    std::string path;
};

// The shared pointer keeps the token source alive in the coroutine's frame, however long the trip
// is suspended.
async::Task<RoundTrip> round_trip(std::shared_ptr<HandleTokenSource> tokens, PortalTimeouts timeouts) {
    RoundTrip trip;
    auto bus = co_await portal_session_bus();
    if (!bus) {
        trip.called = std::unexpected(bus.error());
        co_return trip;
    }
    // Subscribes to the response at once, before anything is sent, so an answer that overtakes the
    // method's reply is not lost.
    auto request = PortalRequest::create(*bus, tokens->next());
    trip.path = request->path();
    auto options = handle_token_options(*request);
    // The options carry the request's token, from which the portal derives the path subscribed to
    // above. The @ in the format inserts the finished dictionary as it is.
    trip.called = co_await portal_request_call(
        *bus, "org.freedesktop.portal.Background", "RequestBackground",
        VariantRef::adopt(g_variant_new("(s@a{sv})", "", options.get())), timeouts.call_timeout_ms);
    if (!trip.called) co_return trip;  // the request is released without Close
    // The request moves into the wait, which from here on decides whether it ends with an answer
    // or is closed.
    trip.response = co_await await_portal_response(std::move(*request), timeouts.response_wait, 2'000);
    co_return trip;
}

enum class Expect { Answered, Malformed, NoAnswer };

// The call gets 2 seconds, since the fake replies quickly and the limit is not meant to strike.
// The wait for the response gets only 300 ms, because the unanswered cases sit through all of it.
PortalTimeouts short_timeouts() {
    return PortalTimeouts{2'000, std::chrono::milliseconds(300)};
}

TEST_F(PortalTest, AnswersOfEveryShape) {
    const struct {
        const char* knobs;
        Expect expected;
        std::uint32_t code;
        // Whether the results hold a boolean named "background". The code-only answer has a valid
        // code but no results, so it is expected to lack it.
        bool background_result;
        // Only the request that got no answer is closed. After any response, even a malformed one,
        // the request is over and no Close may be sent.
        bool closed;
    } cases[] = {
        // The fake sends `Response` before the method's reply, as the real
        // portal may: only a subscription made before the call sees it.
        {R"({"background": {"response": "code", "code": 0}})", Expect::Answered, 0, true, false},
        {R"({"background": {"response": "code", "code": 1}})", Expect::Answered, 1, true, false},
        {R"({"background": {"response": "twice", "code": 0}})", Expect::Answered, 0, true, false},
        {R"({"background": {"response": "code-only", "code": 2}})", Expect::Answered, 2, false, false},
        {R"({"background": {"response": "malformed"}})", Expect::Malformed, 0, false, false},
        {R"({"background": {"response": "none"}})", Expect::NoAnswer, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knobs);
        // Drops the calls logged for the case before, so the count of Close calls below belongs to
        // this case alone.
        portal->reset();
        portal->configure(c.knobs);
        auto trip =
            runner->run(round_trip(std::make_shared<HandleTokenSource>("vorna_test"), short_timeouts()));
        ASSERT_TRUE(trip.has_value());
        ASSERT_TRUE(trip->called.has_value()) << trip->called.error();
        ASSERT_TRUE(trip->response.has_value());
        switch (c.expected) {
            case Expect::Answered: {
                const auto* answered = std::get_if<PortalAnswered>(&*trip->response);
                ASSERT_NE(answered, nullptr);
                EXPECT_EQ(answered->code, c.code);
                gboolean background = FALSE;
                // The lookup succeeds only if the key is there with type b, so a value of another
                // type would count as missing.
                EXPECT_EQ(g_variant_lookup(answered->results.get(), "background", "b", &background) != 0,
                          c.background_result);
                break;
            }
            case Expect::Malformed:
                EXPECT_TRUE(std::holds_alternative<PortalMalformed>(*trip->response));
                break;
            case Expect::NoAnswer:
                EXPECT_TRUE(std::holds_alternative<PortalNoAnswer>(*trip->response));
                break;
        }
        const auto closes = portal->calls_of("Close");
        ASSERT_EQ(closes.size(), c.closed ? 1u : 0u);
        if (c.closed) {
            // The arguments are logged as a JSON array holding the object path. Comparing it with
            // our path shows that Close went to the predicted request.
            EXPECT_EQ(closes[0].args_json, "[\"" + trip->path + "\"]");
        }
        // Every way of ending has to give up the signal subscription, including the case where a
        // second Response follows the first.
        EXPECT_EQ(live_portal_subscriptions(), 0u);
    }
}

// With no response, the wait ends after 300 ms and sends Close, which the fake refuses. The
// outcome must stay PortalNoAnswer, with the refusal reported in a single message.
TEST_F(PortalTest, FailingCloseIsOnlyLogged) {
    test::LogCapture log;
    portal->configure(R"({"background": {"response": "none"}, "close": {"call": "fail"}})");
    auto trip = runner->run(round_trip(std::make_shared<HandleTokenSource>("vorna_test"), short_timeouts()));
    ASSERT_TRUE(trip && trip->response);
    EXPECT_TRUE(std::holds_alternative<PortalNoAnswer>(*trip->response));
    const auto messages = log.texts_at(G_LOG_LEVEL_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("an abandoned portal request would not close (")) << messages[0];
    EXPECT_NE(messages[0].find("the fake request will not close"), std::string::npos) << messages[0];
}

TEST_F(PortalTest, FailedOrTimedOutCallIsReleasedWithoutClose) {
    const struct {
        const char* knobs;
        const char* error_part;
    } cases[] = {
        {R"({"background": {"call": "fail"}})", "the fake portal refuses this call"},
        {R"({"background": {"call": "hang"}})", "Timeout was reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knobs);
        portal->reset();
        portal->configure(c.knobs);
        // The hanging call runs into this limit of 300 ms; short_timeouts would make the case take
        // 2 seconds.
        auto trip = runner->run(round_trip(std::make_shared<HandleTokenSource>("vorna_test"),
                                           PortalTimeouts{300, std::chrono::milliseconds(300)}));
        ASSERT_TRUE(trip.has_value());
        ASSERT_FALSE(trip->called.has_value());
        EXPECT_NE(trip->called.error().find(c.error_part), std::string::npos) << trip->called.error();
        // The trip returns at the failed call and never reaches the wait, so the request is simply
        // destroyed. That must drop its subscription without sending Close.
        EXPECT_TRUE(portal->calls_of("Close").empty());
        EXPECT_EQ(live_portal_subscriptions(), 0u);
    }
}

async::Task<std::size_t> subscribe_and_drop(std::shared_ptr<HandleTokenSource> tokens) {
    auto bus = co_await portal_session_bus();
    std::size_t live = 0;
    {
        auto request = PortalRequest::create(*bus, tokens->next());
        // Has to be read inside the block: the subscription ends with the request at the closing
        // brace.
        live = live_portal_subscriptions();
    }
    co_return live;
}

TEST_F(PortalTest, RequestReleasedBeforeTheCallSendsNothing) {
    auto live = runner->run(subscribe_and_drop(std::make_shared<HandleTokenSource>("vorna_test")));
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, 1u);
    // The request was created and destroyed without a method call, so the portal must have heard
    // nothing, not even a Close.
    EXPECT_TRUE(portal->calls().empty());
}

async::Task<std::string> options_text(std::shared_ptr<HandleTokenSource> tokens) {
    auto bus = co_await portal_session_bus();
    auto request = PortalRequest::create(*bus, tokens->next());
    std::vector<std::pair<std::string, VariantRef>> entries;
    entries.emplace_back("reason", VariantRef::adopt(g_variant_new_string("first")));
    entries.emplace_back("autostart", VariantRef::adopt(g_variant_new_boolean(TRUE)));
    // The same key a second time, to show what happens to duplicates.
    entries.emplace_back("reason", VariantRef::adopt(g_variant_new_string("second")));
    auto options = handle_token_options_with(*request, std::move(entries));
    // FALSE leaves out type annotations. The returned text is newly allocated, so it is copied and
    // freed.
    gchar* text = g_variant_print(options.get(), FALSE);
    std::string printed(text);
    g_free(text);
    co_return printed;
}

TEST_F(PortalTest, OptionsPutTheTokenFirstAndLaterKeysReplace) {
    auto text = runner->run(options_text(std::make_shared<HandleTokenSource>("vorna_test")));
    ASSERT_TRUE(text.has_value());
    // The second "reason" replaces the value of the first but keeps its place, so the order stays
    // token, reason, autostart, with no key appearing twice.
    EXPECT_EQ(*text, "{'handle_token': <'vorna_test_0'>, 'reason': <'second'>, 'autostart': <true>}");
}

}  // namespace
}  // namespace vorna::desktop
