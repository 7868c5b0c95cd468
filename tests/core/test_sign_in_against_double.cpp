// The device sign-in and the sign-out through the real HTTP transport against
// the service double over HTTPS on loopback. The user's answer on the
// approval page is given through the double's control port when the program
// opens that page; waits between polls run on virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/wait.h"
#include "async/wakeup.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "host/sign_in_tasks.h"
#include "port_fakes.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace {

using namespace std::chrono_literals;
using vorna::core::CoreErrorKind;
using vorna::host::SessionView;
namespace async = vorna::async;
namespace core = vorna::core;
namespace host = vorna::host;

// Virtual time that tells the test whenever a wait begins, so the test moves
// time on only once the program is really waiting.
class ObservedClock final : public async::Sleeper {
  public:
    async::Task<void> sleep(std::uint64_t milliseconds) override {
        // The deadline is taken here; the wake-up reaches the test only after
        // this task suspended on the clock.
        auto wait = clock.sleep(milliseconds);
        progress->raise();
        return wait;
    }
    async::ManualClock clock;
    std::shared_ptr<async::ServiceWakeup> progress = std::make_shared<async::ServiceWakeup>();
};

// Answers on the approval page as soon as the program opens it.
class ApprovingOpener final : public vorna::desktop::UriOpener {
  public:
    async::Task<vorna::desktop::UriOpenResult> open(std::string uri, GtkWindow*) override {
        opened.push_back(uri);
        if (answer) answer();
        co_return vorna::desktop::UriOpenResult{};
    }
    std::function<void()> answer;
    std::vector<std::string> opened;
};

class SignInAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = vorna::transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = vorna::transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        core::CoreConfig config;
        config.api_base = service().api_base();
        config.api_version = service().api_version();
        parts_->core = core::new_vorna(std::move(config), std::move(*http), credentials_,
                                       core::test::make_memory_store(), clock_, nullptr);
        parts_->session_controller = host::session_controller_new(core::session_new());
        parts_->uri_opener = opener_;
        parts_->device_identity.host_name = "laptop";
        parts_->session_controller->settle_stored_credential(core::StoredCredentialOutcome::Absent);
    }

    // The window: it records every view it is asked to mirror, and each
    // view is a step of the sign-in after which time may move.
    class RecordingWindow final : public vorna::test::QuietWindowPort {
      public:
        explicit RecordingWindow(SignInAgainstDouble& test) : test_(test) {}
        void mirror_session_state(const SessionView& view) override {
            test_.views_.push_back(view);
            test_.clock_->progress->raise();
        }

      private:
        SignInAgainstDouble& test_;
    };

    std::weak_ptr<host::WindowPort> window() const { return window_; }

    // One sign-in from "log-in" to its end: after each step the program
    // takes, time moves to the end of the wait it began.
    static async::Task<void> sign_in(SignInAgainstDouble* self) {
        self->runner_.log_in(self->parts_, self->window());
        while (self->runner_.running()) {
            co_await self->clock_->progress->wait();
            // A view change may come a step before the wait it leads to.
            for (int i = 0; i < 100 && self->runner_.running() && !self->clock_->clock.next_deadline(); ++i) {
                co_await async::yield_now();
            }
            if (auto deadline = self->clock_->clock.next_deadline())
                self->clock_->clock.advance_to(*deadline);
        }
    }

    void run_sign_in() {
        auto done = async::block_on(sign_in(this), 30s);
        ASSERT_TRUE(done.has_value()) << "the sign-in did not end";
    }

    SessionView last_view() const { return views_.empty() ? SessionView{} : views_.back(); }

    std::shared_ptr<core::test::FakeCredentialStore> credentials_ =
        std::make_shared<core::test::FakeCredentialStore>();
    std::shared_ptr<ObservedClock> clock_ = std::make_shared<ObservedClock>();
    std::shared_ptr<ApprovingOpener> opener_ = std::make_shared<ApprovingOpener>();
    std::shared_ptr<host::CoreParts> parts_ = std::make_shared<host::CoreParts>();
    host::SignInRunner runner_;
    std::vector<SessionView> views_;
    std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>(*this);
};

TEST_F(SignInAgainstDouble, ApprovedSignsInAndSignOutRevokesTheBearer) {
    opener_->answer = [] { EXPECT_TRUE(service().approve_device()); };
    run_sign_in();

    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_TRUE(opener_->opened[0].starts_with("https://127.0.0.1:")) << opener_->opened[0];
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedIn{}});
    const auto saved = credentials_->saved();
    ASSERT_EQ(saved.size(), 1u);
    const std::string bearer = saved[0];
    EXPECT_EQ(std::get<std::string>(core::read_held_bearer(parts_->core->bearer_slot)), bearer);

    auto device = service().requests(0, 1, 5s);
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device[0].endpoint, "/auth/device");
    EXPECT_EQ(device[0].body, R"({"label":"laptop"})");

    // The bearer works, then the sign-out ends it at the service.
    auto before = async::block_on(core::call_session_status(parts_->core, bearer), 20s);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->has_value());

    auto signed_out = async::block_on(host::sign_out_task(parts_, window()), 20s);
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{std::nullopt}});
    EXPECT_EQ(credentials_->clear_calls(), 1u);

    auto after = async::block_on(core::call_session_status(parts_->core, bearer), 20s);
    ASSERT_TRUE(after.has_value());
    ASSERT_FALSE(after->has_value());
    EXPECT_EQ(after->error().kind, CoreErrorKind::InvalidToken);
}

TEST_F(SignInAgainstDouble, DeclinedAndExpiredEndWithTheirNotices) {
    struct Case {
        const char* name;
        bool (*answer)();
        std::string_view notice;
    };
    const Case cases[] = {
        {"declined", [] { return service().deny_device(); }, host::kNoticeGrantDeclined},
        {"expired", [] { return service().expire_device(); }, host::kNoticeGrantExpired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parts_->session_controller = host::session_controller_new(core::session_new());
        parts_->session_controller->settle_stored_credential(core::StoredCredentialOutcome::Absent);
        views_.clear();
        opener_->answer = [&c] { EXPECT_TRUE(c.answer()); };
        run_sign_in();
        EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{c.notice}});
        EXPECT_TRUE(credentials_->saved().empty());
    }
}

// Nobody answers and the code's lifetime runs out on our side.
TEST_F(SignInAgainstDouble, AnUnansweredCodeExpiresAfterItsLifetime) {
    service().configure(R"({"device_interval":5,"device_expires_in":20})");
    run_sign_in();
    EXPECT_EQ(last_view(), SessionView{SessionView::SignedOut{host::kNoticeGrantExpired}});
    std::size_t polls = 0;
    for (const auto& request : service().requests()) polls += request.endpoint == "/auth/token" ? 1 : 0;
    EXPECT_EQ(polls, 4u) << "at 5, 10, 15 and 20 seconds";
}

}  // namespace
