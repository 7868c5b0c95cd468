// Registration and settings save end to end: both services over the real
// HTTP transport against the service double on loopback HTTPS. The user
// registers, changes the delivery settings, pauses and resumes; the double's
// destination must end with exactly what the user chose.

#include <gtest/gtest.h>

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
#include "core/registration.h"
#include "core/settings_save.h"
#include "core/vorna.h"
#include "core_rig.h"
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

class SettingsSaveAgainstDouble : public vorna::test::ServiceDoubleTest {
  public:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        CoreConfig config;
        config.api_base = service().api_base() + "/";
        config.api_version = service().api_version();
        auto credentials = std::make_shared<test::FakeCredentialStore>();
        credentials->set_load_answer(CredentialPresent{token_});
        core_ = new_vorna(std::move(config), std::move(*http), credentials, test::make_memory_store(),
                          sleeper_, nullptr);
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

    // The settings save ran dry: nothing pending, nothing being sent.
    bool saved() const {
        return settings_save_status(*core_) ==
               SettingsSaveStatus{0, SaveOutcome::NoFailure, SaveActivity::NothingPending};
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

}  // namespace
}  // namespace vorna::core
