// Registration and settings save end to end: both services over the real
// HTTP transport against the service double on loopback HTTPS. The user
// registers, changes the delivery settings, pauses and resumes; the double's
// destination must end with exactly what the user chose. A sign-out while a
// save is out sends nothing of the earlier account for the next one, and an
// edit the service refuses is sent once, however often the service is woken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/record.h"
#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "async/wakeup.h"
#include "core/bearer.h"
#include "core/registration.h"
#include "core/settings_save.h"
#include "core/sign_in.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "destination_test_support.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace {

// What this test reads of the double's state: its destinations (the
// double's own keys beside the record's are skipped).
struct DoubleState {
    std::vector<vorna::api::Destination> destinations;
};

}  // namespace

template <>
struct vorna::api::RecordSchema<DoubleState> {
    static constexpr std::string_view name = "DoubleState";
    static constexpr auto fields = std::tuple{required<&DoubleState::destinations>("destinations")};
};

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

// Virtual time in which every sleep is over at once (it still ends through
// the main context); remembers what was asked, so the debounce is visible.
class InstantSleeper final : public async::Sleeper {
  public:
    async::Task<void> sleep(std::uint64_t milliseconds) override {
        asked.push_back(milliseconds);
        co_await async::yield_now();
    }
    std::vector<std::uint64_t> asked;
};

// The real transport, counting the exchanges the core started and those
// whose answer reached it, so that a test knows when the core has seen what
// the double answered.
class WatchedTransport final : public transport::HttpTransport {
  public:
    WatchedTransport(std::shared_ptr<transport::HttpTransport> inner, std::function<void()> on_change)
        : inner_(std::move(inner)), on_change_(std::move(on_change)) {}

    async::Task<transport::HttpOutcome> execute(transport::HttpRequest request) override {
        return watch(this, std::move(request));
    }
    std::size_t started() const { return started_; }
    std::size_t answered() const { return answered_; }

  private:
    static async::Task<transport::HttpOutcome> watch(WatchedTransport* self, transport::HttpRequest request) {
        ++self->started_;
        self->on_change_();
        auto outcome = co_await self->inner_->execute(std::move(request));
        ++self->answered_;
        self->on_change_();
        co_return outcome;
    }

    std::shared_ptr<transport::HttpTransport> inner_;
    std::function<void()> on_change_;
    std::size_t started_ = 0;
    std::size_t answered_ = 0;
};

class SettingsSaveAgainstDouble : public vorna::test::ServiceDoubleTest {
  public:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        http_ = std::make_shared<WatchedTransport>(std::move(*http), [this] { changed_.wake(); });
        CoreConfig config;
        config.api_base = service().api_base() + "/";
        config.api_version = service().api_version();
        auto credentials = std::make_shared<test::FakeCredentialStore>();
        credentials->set_load_answer(CredentialPresent{token_});
        core_ =
            new_vorna(std::move(config), http_, credentials, test::make_memory_store(), sleeper_, nullptr);
        status_ = subscribe_settings_save_status(*core_, [this] { changed_.wake(); });
        destination_ = subscribe_destination_changes(*core_, [this] {
            ++destination_notices_;
            changed_.wake();
        });
        service().clear_requests();
    }

    // Waits until `ready` holds, re-checking whenever the core tells of a change.
    static async::Task<void> until(SettingsSaveAgainstDouble* self, std::function<bool()> ready) {
        co_await async::wait_until([self, ready = std::move(ready)](const async::Waker& waker) {
            self->changed_.add(waker);
            return ready();
        });
    }

    // Lets the main context run until `ready` holds, for what no listener
    // announces; false when it did not within the limit.
    static async::Task<bool> poll_until(std::function<bool()> ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) co_return false;
            co_await async::yield_now();
        }
        co_return true;
    }

    // Wakes the settings save as a restart sweep does and lets it take the
    // wake-up. Whatever the service does with it starts in the same run that
    // takes the flag: a cycle with work asks for its debounce sleep there.
    static async::Task<bool> wake_and_let_it_look(SettingsSaveAgainstDouble* self) {
        wake_all_services(*self->core_);
        Vorna* core = self->core_.get();
        co_return co_await poll_until([core] { return !core->settings_save_wakeup.pending(); });
    }

    // Registers this device and waits until the destination is recorded.
    static async::Task<void> register_device(SettingsSaveAgainstDouble* self) {
        set_registration_identity(*self->core_, "e2e-device", kLinuxDeviceKind, std::string("workstation"));
        co_await until(self, [self] { return self->destination_notices_ >= 1; });
    }

    // The settings save ran dry: nothing pending, nothing being sent.
    bool saved() const {
        return settings_save_status(*core_) ==
               SettingsSaveStatus{0, SaveOutcome::NoFailure, SaveActivity::NothingPending};
    }

    // The recorded requests of `method` to `endpoint` (a prefix of it with `prefix`).
    static std::vector<vorna::test::RecordedRequest> requests_to(std::string_view method,
                                                                 std::string_view endpoint,
                                                                 bool prefix = false) {
        std::vector<vorna::test::RecordedRequest> found;
        for (auto& r : service().requests()) {
            const bool matches = prefix ? r.endpoint.starts_with(endpoint) : r.endpoint == endpoint;
            if (r.method == method && matches) found.push_back(std::move(r));
        }
        return found;
    }
    static std::size_t pause_requests() {
        std::size_t count = 0;
        for (const auto& r : service().requests()) count += r.endpoint.ends_with("/pause") ? 1 : 0;
        return count;
    }

    static async::Task<void> scenario(SettingsSaveAgainstDouble* self, SettingsEdit chosen) {
        auto registration = async::spawn_local(run_registration_service(self->core_));
        auto save = async::spawn_local(run_settings_save_service(self->core_));
        Vorna& core = *self->core_;

        set_registration_identity(core, "e2e-device", kLinuxDeviceKind, std::string("workstation"));
        co_await until(self, [self] { return self->destination_notices_ >= 1; });

        queue_destination_settings(core, chosen);
        co_await until(self, [self] { return self->saved(); });
        set_pause_request(core, true);
        co_await until(self, [self] { return self->saved(); });
        EXPECT_TRUE(destination_settings_view(core)->paused);
        set_pause_request(core, false);
        co_await until(self, [self] { return self->saved(); });

        EXPECT_FALSE(registration.finished());
        EXPECT_FALSE(save.finished());
        registration.abort();
        save.abort();
    }

    std::shared_ptr<InstantSleeper> sleeper_ = std::make_shared<InstantSleeper>();
    std::shared_ptr<WatchedTransport> http_;
    VornaHandle core_;
    async::WakerSlot changed_;
    int destination_notices_ = 0;
    base::Subscription status_;
    base::Subscription destination_;
};

TEST_F(SettingsSaveAgainstDouble, TheDestinationEndsWithWhatTheUserChose) {
    const SettingsEdit chosen{
        .start = "21:15",
        .end = "06:30",
        .utc_offset = 60,
        .dnd = true,
        .quiet_enabled = true,
        .allow_emergency = true,
        .min_priority = api::Priority::Normal,
        .sounds = {api::Sound::None, std::nullopt, api::Sound::Chime, api::Sound::Beep, api::Sound::Vibrate},
    };
    auto finished = async::block_on(scenario(this, chosen), 20s);
    ASSERT_TRUE(finished.has_value()) << "timed out";

    // One request per change: register, settings, pause, resume.
    auto requests = service().requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) seen.push_back(r.method + " " + r.endpoint);
    const auto id = std::to_string(core_->registered_destination.lock()->value().destination.id);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /destinations/register", "PUT /destinations/current",
                                              "PUT /destinations/" + id + "/pause",
                                              "PUT /destinations/" + id + "/pause"}));
    for (auto asked : sleeper_->asked)
        EXPECT_EQ(asked, kSettingsSaveDebounceMs) << "only debounces, no back-off";

    auto state = service().control("GET", "/state");
    ASSERT_TRUE(state.has_value()) << state.error();
    auto parsed = api::read_json<DoubleState>(state->body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_EQ(parsed->destinations.size(), 1u);
    const api::Destination& held = parsed->destinations[0];
    EXPECT_EQ(std::to_string(held.id), id);
    EXPECT_TRUE(held.dnd);
    EXPECT_FALSE(held.paused);
    EXPECT_EQ(held.min_priority, api::Priority::Normal);
    EXPECT_TRUE(held.quiet_hours.enabled);
    EXPECT_TRUE(held.quiet_hours.allow_emergency);
    ASSERT_TRUE(held.quiet_hours.start && held.quiet_hours.end);
    EXPECT_EQ(held.quiet_hours.start->text(), "21:15");
    EXPECT_EQ(held.quiet_hours.end->text(), "06:30");
    EXPECT_EQ(held.quiet_hours.utc_offset, 60);
    EXPECT_EQ(sounds_from_api(held.sounds),
              (SoundSlots{api::Sound::None, api::Sound::Elysium, api::Sound::Chime, api::Sound::Beep,
                          api::Sound::Vibrate}));

    // The client's own record agrees with the double's.
    const auto view = destination_settings_view(*core_);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(edit_matches_destination(chosen, *view));
    EXPECT_FALSE(view->paused);
}

// Account A edits and pauses; the service holds the PUT while A signs out
// and B signs in and registers. When the held PUT comes back nothing of A's
// work goes out under B: no PUT of A's values, no pause for B's destination.
TEST_F(SettingsSaveAgainstDouble, SignOutDuringASaveSendsNothingOfItForTheNextAccount) {
    const SettingsEdit account_a{
        .start = "23:00",
        .end = "05:00",
        .utc_offset = 0,
        .dnd = true,
        .quiet_enabled = true,
        .min_priority = api::Priority::Emergency,
    };
    auto scenario = [](SettingsSaveAgainstDouble* self, SettingsEdit edit) -> async::Task<void> {
        auto registration = async::spawn_local(run_registration_service(self->core_));
        auto save = async::spawn_local(run_settings_save_service(self->core_));
        Vorna& core = *self->core_;
        WatchedTransport* http = self->http_.get();
        co_await register_device(self);

        service().add_fault(
            vorna::test::Fault::act("/destinations/current", "hold").with_method("PUT").with_count(1));
        const std::size_t started = http->started();
        const std::size_t recorded = service().requests().size();
        queue_destination_settings(core, edit);
        set_pause_request(core, true);
        co_await until(self, [http, started] { return http->started() > started; });
        const auto held = service().requests(0, recorded + 1, 10s);
        CO_ASSERT_TRUE(held.size() == recorded + 1);
        EXPECT_EQ(held.back().endpoint, "/destinations/current");

        // A signs out; B signs in and the device registers for B.
        auto signed_out = co_await sign_out_pass(self->core_);
        EXPECT_TRUE(signed_out.has_value());
        auto grant = co_await authorize_device(self->core_, std::nullopt);
        CO_ASSERT_TRUE(grant.has_value());
        CO_ASSERT_TRUE(service().approve_device());
        auto adopted =
            co_await await_device_grant(self->core_, *grant, std::make_shared<const std::atomic<bool>>(false),
                                        std::make_shared<SignInTrail>());
        CO_ASSERT_TRUE(adopted.has_value() && *adopted == GrantEnd::Adopted);
        co_await until(self, [&core] { return core.registered_destination.lock()->has_value(); });

        // The held PUT comes back (refused: A's token is revoked).
        const std::size_t answered = http->answered();
        EXPECT_EQ(service().release_held(), 1);
        co_await until(self, [http, answered] { return http->answered() > answered; });
        EXPECT_TRUE(co_await wake_and_let_it_look(self));
        EXPECT_TRUE(self->saved());

        // B's own edit goes to B's destination under B's token.
        SettingsEdit account_b;
        account_b.min_priority = api::Priority::High;
        queue_destination_settings(core, account_b);
        co_await until(self, [self] { return self->saved(); });
        registration.abort();
        save.abort();
    };
    const std::string token_a = token_;
    auto finished = async::block_on(scenario(this, account_a), 30s);
    ASSERT_TRUE(finished.has_value()) << "timed out";

    const auto held = read_held_bearer(core_->bearer_slot);
    ASSERT_TRUE(std::holds_alternative<std::string>(held));
    const std::string token_b = std::get<std::string>(held);
    ASSERT_NE(token_a, token_b);

    EXPECT_EQ(pause_requests(), 0u) << "A's pause went nowhere";
    const auto puts = requests_to("PUT", "/destinations/current");
    ASSERT_EQ(puts.size(), 2u) << "A's held edit and B's own, nothing more";
    EXPECT_EQ(puts[0].header("authorization"), "Bearer " + token_a);
    EXPECT_NE(puts[0].body.find(R"("min_priority":"emergency")"), std::string::npos) << puts[0].body;
    EXPECT_EQ(puts[1].header("authorization"), "Bearer " + token_b);
    EXPECT_NE(puts[1].body.find(R"("min_priority":"high")"), std::string::npos) << puts[1].body;

    auto state = service().control("GET", "/state");
    ASSERT_TRUE(state.has_value()) << state.error();
    auto parsed = api::read_json<DoubleState>(state->body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_EQ(parsed->destinations.size(), 1u);
    EXPECT_FALSE(parsed->destinations[0].paused);
    EXPECT_FALSE(parsed->destinations[0].dnd);
    EXPECT_EQ(parsed->destinations[0].min_priority, api::Priority::High);
}

// The service refuses the edit for good (422): it is sent once and counted
// once, the pause request behind it still goes out, and later wake-ups (the
// restart sweeps) do not send it again.
TEST_F(SettingsSaveAgainstDouble, ARefusedEditIsSentOnceAndThePauseBehindItGoesOut) {
    auto scenario = [](SettingsSaveAgainstDouble* self) -> async::Task<void> {
        auto registration = async::spawn_local(run_registration_service(self->core_));
        auto save = async::spawn_local(run_settings_save_service(self->core_));
        Vorna& core = *self->core_;
        co_await register_device(self);

        service().add_fault(vorna::test::Fault::answer("/destinations/current", 422)
                                .with_method("PUT")
                                .with_code("invalid_parameters")
                                .with_count(-1));
        SettingsEdit edit;
        edit.dnd = true;
        queue_destination_settings(core, edit);
        set_pause_request(core, true);
        co_await until(self, [&core] {
            const auto status = settings_save_status(core);
            return status.failures >= 1 && status.activity != SaveActivity::Saving;
        });
        EXPECT_EQ(settings_save_status(core),
                  (SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::NothingPending}));
        EXPECT_TRUE(destination_settings_view(core)->paused);

        const std::size_t cycles = self->sleeper_->asked.size();
        for (int wake = 0; wake < 3; ++wake) EXPECT_TRUE(co_await wake_and_let_it_look(self)) << wake;
        EXPECT_EQ(self->sleeper_->asked.size(), cycles) << "a wake-up started a cycle";
        EXPECT_EQ(settings_save_status(core),
                  (SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::NothingPending}));
        registration.abort();
        save.abort();
    };
    auto finished = async::block_on(scenario(this), 20s);
    ASSERT_TRUE(finished.has_value()) << "timed out";

    EXPECT_EQ(requests_to("PUT", "/destinations/current").size(), 1u);
    const auto puts = requests_to("PUT", "/destinations/", /*prefix=*/true);
    ASSERT_EQ(puts.size(), 2u) << "the refused PUT and one pause";
    EXPECT_EQ(puts[0].answer, 422);
    EXPECT_TRUE(puts[1].endpoint.ends_with("/pause")) << puts[1].endpoint;
    EXPECT_EQ(puts[1].body, R"({"paused":true})");
    EXPECT_EQ(puts[1].answer, 200);

    auto state = service().control("GET", "/state");
    ASSERT_TRUE(state.has_value()) << state.error();
    auto parsed = api::read_json<DoubleState>(state->body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_EQ(parsed->destinations.size(), 1u);
    EXPECT_TRUE(parsed->destinations[0].paused);
    EXPECT_FALSE(parsed->destinations[0].dnd) << "the refused edit did not land";
}

}  // namespace
}  // namespace vorna::core
