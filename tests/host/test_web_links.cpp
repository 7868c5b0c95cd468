// Web links: the row states, which hand-off addresses may be opened, and the
// click task end to end against the service double over HTTPS on loopback,
// with a recording opener in place of the browser and a recording dialog.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/block_on.h"
#include "core/bearer.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "default_loop.h"
#include "host/core_parts.h"
#include "host/web_links.h"
#include "port_fakes.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::host {
namespace {

using namespace std::chrono_literals;
using core::CoreErrorKind;
using test::Fault;

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test::iterate_default_until(done, limit);
}
using test::drain_default_context;

// The browser: records every address and parent it was asked to open and
// answers with a launch or a failure.
class RecordingOpener final : public desktop::UriOpener {
  public:
    struct Call {
        std::string uri;
        GtkWindow* parent = nullptr;
    };

    async::Task<desktop::UriOpenResult> open(std::string uri, GtkWindow* parent) override {
        calls.push_back(Call{uri, parent});
        if (fail) co_return std::unexpected(std::string("no handler for the address"));
        co_return desktop::UriOpenResult{};
    }

    std::vector<Call> calls;
    bool fail = false;
};

// The settings dialog: a window handle that only identifies it, and a count
// of re-renders kept outside it so that it can be read after it is gone.
class RecordingDialog final : public test::QuietSettingsDialogPort {
  public:
    explicit RecordingDialog(std::shared_ptr<int> renders) : renders_(std::move(renders)) {}
    GtkWindow* parent_window() override { return window(); }
    void render_delivery_state() override { ++*renders_; }

    static GtkWindow* window() {
        static int marker = 0;
        return reinterpret_cast<GtkWindow*>(&marker);
    }

  private:
    std::shared_ptr<int> renders_;
};

TEST(WebLinksState, BeginRefusesOnlyWhileOpeningAndKeepsFirstUseOrder) {
    WebLinks links;
    EXPECT_EQ(links.state(WebLinkKind::Sources), WebLinkState::LinkIdle) << "an unused kind is idle";
    EXPECT_TRUE(links.entries().empty());

    EXPECT_TRUE(links.begin_web_link(WebLinkKind::Sources));
    EXPECT_FALSE(links.begin_web_link(WebLinkKind::Sources)) << "a second click while opening does nothing";
    EXPECT_TRUE(links.begin_web_link(WebLinkKind::Account));
    links.finish_web_link(WebLinkKind::Sources, false);
    EXPECT_EQ(links.state(WebLinkKind::Sources), WebLinkState::LinkFailed);
    EXPECT_TRUE(links.begin_web_link(WebLinkKind::Sources)) << "a failed row can be clicked again at once";
    links.finish_web_link(WebLinkKind::Sources, true);
    links.finish_web_link(WebLinkKind::Destinations, false);  // appended although never begun

    const std::vector<std::pair<WebLinkKind, WebLinkState>> expected{
        {WebLinkKind::Sources, WebLinkState::LinkIdle},
        {WebLinkKind::Account, WebLinkState::LinkOpening},
        {WebLinkKind::Destinations, WebLinkState::LinkFailed},
    };
    EXPECT_EQ(links.entries(), expected);
}

TEST(WebLinksState, OnlyHttpsAddressesWithAHostMayBeOpened) {
    struct Case {
        const char* url;
        bool allow_insecure;
        bool usable;
    };
    const Case cases[] = {
        {"https://web.vorna.test/handoff/abc?return_to=%2Fsettings", false, true},
        {"HTTPS://web.vorna.test/handoff/abc", false, true},
        {"https://[::1]:8443/handoff", false, true},
        {"http://web.vorna.test/handoff/abc", false, false},
        {"http://127.0.0.1:8080/handoff/abc", true, true},  // loopback tests only
        {"https:///handoff/abc", false, false},
        {"https:handoff", false, false},
        {"file:///etc/passwd", false, false},
        {"file:///etc/passwd", true, false},
        {"smb://server/share", false, false},
        {"javascript:alert(1)", false, false},
        {"vorna-helper://run?cmd=x", false, false},
        {"", false, false},
        {"/settings", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = usable_handoff_url(c.url, c.allow_insecure);
        ASSERT_EQ(result.has_value(), c.usable);
        if (c.usable) {
            EXPECT_EQ(*result, c.url) << "the address passes unchanged";
        } else {
            EXPECT_EQ(result.error(), core::CoreError::serialization("unusable hand-off URL"))
                << "the error never carries the address";
        }
    }
}

class WebLinksAgainstDouble : public test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        drain_default_context();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        core::CoreConfig config;
        config.api_base = service().api_base() + "/";
        config.api_version = service().api_version();
        credentials_ = std::make_shared<core::test::FakeCredentialStore>();
        credentials_->set_load_answer(core::CredentialPresent{token_});
        parts_ = std::make_shared<CoreParts>();
        parts_->core =
            core::new_vorna(std::move(config), std::move(*http), credentials_,
                            core::test::make_memory_store(), std::make_shared<async::ManualClock>(), nullptr);
        parts_->uri_opener = opener_;
        dialog_ = std::make_shared<RecordingDialog>(renders_);
        service().clear_requests();
    }

    void TearDown() override { drain_default_context(); }

    bool click(WebLinkKind kind) { return click_web_link(parts_, dialog_, links_, kind); }

    // Until no row is opening any more.
    void await_rows_settled() {
        ASSERT_TRUE(iterate_until([this] {
            for (const auto& [kind, state] : links_->entries()) {
                if (state == WebLinkState::LinkOpening) return false;
            }
            return true;
        })) << "a web-link task did not end";
    }

    // The hand-off requests the double received so far.
    std::vector<test::RecordedRequest> handoff_requests() {
        std::vector<test::RecordedRequest> found;
        for (auto& request : service().requests()) {
            if (request.endpoint == "/auth/handoff") found.push_back(std::move(request));
        }
        return found;
    }

    // Iterates the main loop until the double has received `count` hand-off
    // requests (they are then held by a "hold" fault).
    void await_handoff_requests(std::size_t count) {
        ASSERT_TRUE(iterate_until([this, count] { return handoff_requests().size() >= count; }))
            << "the hand-off requests did not arrive";
    }

    std::shared_ptr<core::test::FakeCredentialStore> credentials_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    std::shared_ptr<CoreParts> parts_;
    std::shared_ptr<int> renders_ = std::make_shared<int>(0);
    std::shared_ptr<RecordingDialog> dialog_;
    std::shared_ptr<WebLinks> links_ = std::make_shared<WebLinks>();
};

TEST_F(WebLinksAgainstDouble, EachRowOpensItsHandoffAddressWithTheDialogWindowAsParent) {
    struct Row {
        WebLinkKind kind;
        std::string path;
        std::string escaped;  // as the double puts it into the address
    };
    const Row rows[] = {
        {WebLinkKind::Account, "/settings", "%2Fsettings"},
        {WebLinkKind::Sources, "/settings/sources", "%2Fsettings%2Fsources"},
        {WebLinkKind::Destinations, "/settings/destinations", "%2Fsettings%2Fdestinations"},
    };
    for (const auto& [kind, path, escaped] : rows) {
        SCOPED_TRACE(path);
        service().clear_requests();
        opener_->calls.clear();
        const int renders_before = *renders_;

        ASSERT_TRUE(click(kind));
        EXPECT_EQ(links_->state(kind), WebLinkState::LinkOpening);
        await_rows_settled();

        EXPECT_EQ(links_->state(kind), WebLinkState::LinkIdle);
        EXPECT_EQ(*renders_, renders_before + 1) << "the row is re-rendered with its new state";
        const auto requests = handoff_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, R"({"return_to":")" + path + R"("})");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token_);

        ASSERT_EQ(opener_->calls.size(), 1u);
        const auto& call = opener_->calls[0];
        EXPECT_TRUE(call.uri.starts_with(service().api_base() + "/handoff/")) << call.uri;
        EXPECT_TRUE(call.uri.ends_with("?return_to=" + escaped)) << call.uri;
        EXPECT_EQ(call.parent, RecordingDialog::window());
    }
}

TEST_F(WebLinksAgainstDouble, AnAddressThatIsNotHttpsFailsTheRowWithoutOpening) {
    const char* addresses[] = {
        "http://127.0.0.1:1/handoff/abc",
        "file:///etc/passwd",
        "vorna-helper://run",
        "https:///handoff/no-host",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        service().add_fault(
            Fault::answer("/auth/handoff", 200)
                .with_body(std::string(R"({"handoff_url":)") + test::json_quote(address) + "}")
                .with_content_type("application/json"));
        ASSERT_TRUE(click(WebLinkKind::Sources));
        await_rows_settled();
        EXPECT_EQ(links_->state(WebLinkKind::Sources), WebLinkState::LinkFailed);
    }
    EXPECT_TRUE(opener_->calls.empty()) << "nothing reached the browser";
    EXPECT_EQ(handoff_requests().size(), std::size(addresses));
    EXPECT_TRUE(credentials_->rejections().empty());
}

TEST_F(WebLinksAgainstDouble, RefusedBearerIsRejectedAndTheRowReturnsToIdle) {
    struct Case {
        int status;
        const char* code;
    };
    const Case cases[] = {{401, "invalid_token"}, {403, "access_denied"}, {401, "expired_token"}};
    std::size_t rejections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case starts signed in: the held bearer was let go by the one before.
        ASSERT_TRUE(async::block_on(core::save_bearer(parts_->core->bearer_slot, token_), 10s).has_value());
        service().add_fault(Fault::answer("/auth/handoff", c.status).with_code(c.code));

        ASSERT_TRUE(click(WebLinkKind::Account));
        await_rows_settled();

        EXPECT_EQ(links_->state(WebLinkKind::Account), WebLinkState::LinkIdle);
        ASSERT_EQ(credentials_->rejections().size(), ++rejections);
        EXPECT_EQ(credentials_->rejections().back(), core::RejectionKind::Unauthorized);
        const auto held = core::read_held_bearer(parts_->core->bearer_slot);
        ASSERT_TRUE(std::holds_alternative<core::CoreError>(held)) << "the bearer is let go";
        EXPECT_EQ(std::get<core::CoreError>(held).kind, CoreErrorKind::NoBearerToken);
    }
    EXPECT_TRUE(opener_->calls.empty());
}

TEST_F(WebLinksAgainstDouble, ServiceFailureMarksTheRowFailedAndASecondClickTriesAgain) {
    service().add_fault(Fault::answer("/auth/handoff", 500).with_code("server_error"));
    ASSERT_TRUE(click(WebLinkKind::Destinations));
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Destinations), WebLinkState::LinkFailed);
    EXPECT_EQ(*renders_, 1) << "the failed row is shown";
    EXPECT_TRUE(opener_->calls.empty());
    EXPECT_TRUE(credentials_->rejections().empty()) << "a server error keeps the bearer";

    ASSERT_TRUE(click(WebLinkKind::Destinations));
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Destinations), WebLinkState::LinkIdle);
    EXPECT_EQ(handoff_requests().size(), 2u);
    EXPECT_EQ(opener_->calls.size(), 1u);
}

TEST_F(WebLinksAgainstDouble, TransportFailureMarksTheRowFailed) {
    // Every attempt is dropped: curl may retry a reused connection once by itself.
    service().add_fault(Fault::act("/auth/handoff", "drop").with_count(-1));
    ASSERT_TRUE(click(WebLinkKind::Account));
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Account), WebLinkState::LinkFailed);
    EXPECT_TRUE(opener_->calls.empty());
}

TEST_F(WebLinksAgainstDouble, WithoutABearerNoRequestIsMadeAndOnlyALockedStoreFailsTheRow) {
    struct Case {
        core::CredentialLoad load;
        WebLinkState state;
        const char* name;
    };
    const Case cases[] = {
        {core::CredentialAbsent{}, WebLinkState::LinkIdle, "signed out"},
        {core::CredentialLocked{}, WebLinkState::LinkFailed, "store locked"},
        {core::CredentialLoadFailed{"unreadable"}, WebLinkState::LinkFailed, "store failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials_->set_load_answer(c.load);
        parts_->core =
            core::new_vorna(parts_->core->config, parts_->core->http, credentials_,
                            core::test::make_memory_store(), std::make_shared<async::ManualClock>(), nullptr);
        ASSERT_TRUE(click(WebLinkKind::Sources));
        await_rows_settled();
        EXPECT_EQ(links_->state(WebLinkKind::Sources), c.state);
    }
    EXPECT_TRUE(handoff_requests().empty());
    EXPECT_TRUE(opener_->calls.empty());
}

TEST_F(WebLinksAgainstDouble, TwoClicksOnOneRowBeforeTheAnswerMakeOneRequest) {
    service().add_fault(Fault::act("/auth/handoff", "hold"));
    ASSERT_TRUE(click(WebLinkKind::Account));
    await_handoff_requests(1);
    EXPECT_FALSE(click(WebLinkKind::Account)) << "the second click does nothing";
    EXPECT_EQ(links_->state(WebLinkKind::Account), WebLinkState::LinkOpening);

    EXPECT_EQ(service().release_held(), 1);
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Account), WebLinkState::LinkIdle);
    EXPECT_EQ(handoff_requests().size(), 1u);
    EXPECT_EQ(opener_->calls.size(), 1u);
}

TEST_F(WebLinksAgainstDouble, TwoRowsRunInParallelAndAreTrackedApart) {
    service().add_fault(Fault::act("/auth/handoff", "hold").with_count(2));
    ASSERT_TRUE(click(WebLinkKind::Sources));
    ASSERT_TRUE(click(WebLinkKind::Account));
    // Both requests are at the service while neither has an answer.
    await_handoff_requests(2);
    EXPECT_EQ(links_->state(WebLinkKind::Sources), WebLinkState::LinkOpening);
    EXPECT_EQ(links_->state(WebLinkKind::Account), WebLinkState::LinkOpening);

    opener_->fail = true;  // both launches fail, each on its own row
    EXPECT_EQ(service().release_held(), 2);
    await_rows_settled();
    const std::vector<std::pair<WebLinkKind, WebLinkState>> expected{
        {WebLinkKind::Sources, WebLinkState::LinkFailed},
        {WebLinkKind::Account, WebLinkState::LinkFailed},
    };
    EXPECT_EQ(links_->entries(), expected);
    ASSERT_EQ(opener_->calls.size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& request : handoff_requests()) bodies.push_back(request.body);
    std::ranges::sort(bodies);
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"return_to":"/settings"})",
                                                R"({"return_to":"/settings/sources"})"}));
}

TEST_F(WebLinksAgainstDouble, AFailedLaunchMarksTheRowFailed) {
    opener_->fail = true;
    ASSERT_TRUE(click(WebLinkKind::Sources));
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Sources), WebLinkState::LinkFailed);
    EXPECT_EQ(opener_->calls.size(), 1u);
    EXPECT_EQ(*renders_, 1);
}

TEST_F(WebLinksAgainstDouble, ADialogClosedDuringTheRequestOnlyUpdatesTheLinks) {
    service().add_fault(Fault::act("/auth/handoff", "hold"));
    ASSERT_TRUE(click(WebLinkKind::Destinations));
    await_handoff_requests(1);
    std::weak_ptr<RecordingDialog> gone = dialog_;
    dialog_.reset();
    ASSERT_TRUE(gone.expired()) << "the task does not keep the dialog alive";

    EXPECT_EQ(service().release_held(), 1);
    await_rows_settled();
    EXPECT_EQ(links_->state(WebLinkKind::Destinations), WebLinkState::LinkIdle);
    EXPECT_EQ(*renders_, 0) << "nothing was rendered into a closed dialog";
    ASSERT_EQ(opener_->calls.size(), 1u);
    EXPECT_EQ(opener_->calls[0].parent, nullptr) << "no parent window without the dialog";
}

}  // namespace
}  // namespace vorna::host
