// The settings dialog's account: the title and subtitle texts, and the loads
// that fill the model from the core against the service double over HTTPS,
// on the dialog's binding, after a refresh that the core announces, and after
// the live channel's "account" push.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/spawn.h"
#include "core/account_fetch.h"
#include "core/live_channel.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "default_loop.h"
#include "host/account_model.h"
#include "host/text_helpers.h"
#include "port_fakes.h"
#include "service_double.h"
#include "store/account_cache.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "transport/ws_connection.h"

namespace vorna::host {
namespace {

using namespace std::chrono_literals;
using test::Fault;

// U+2068 opens a first strong isolate and U+2069 closes it: the text between them takes its
// direction from its own first strong letter, so a right-to-left plan name cannot reorder the
// e-mail next to it.
constexpr std::string_view kFsi = "\u2068";
constexpr std::string_view kPdi = "\u2069";

// Callers assert the result, so a condition that is not met within the limit fails its test
// instead of hanging the run.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test::iterate_default_until(done, limit);
}
using test::drain_default_context;

// Sets only the three fields the texts are tested with; the rest of the account keeps its
// defaults.
store::CachedAccount account_of(std::string username, std::optional<std::string> email, std::string plan) {
    store::CachedAccount account;
    account.username = std::move(username);
    account.email = std::move(email);
    account.plan_name = std::move(plan);
    return account;
}

TEST(AccountModelTexts, AnEmptyModelHasNoTexts) {
    const AccountModel model;
    EXPECT_EQ(model.account_name(), std::nullopt);
    EXPECT_EQ(model.account_subtitle(), std::nullopt);
}

// White space outside ASCII takes two or three bytes in UTF-8 (U+00A0 is C2 A0, U+3000 is E3 80
// 80), so trimming has to remove whole code points. The case that starts with U+00E9 checks that a
// multi-byte letter at the edge stays intact.
TEST(AccountModelTexts, TheNameLosesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string username;
        // A name of nothing but white space gives nullopt, not an empty string, the same answer as
        // for a model without an account.
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"tester", "tester"},
        {"  tester  ", "tester"},
        {"\t\n\v\f\r tester \r\n", "tester"},
        {"\u00A0\u2003tester\u3000\u202F", "tester"},
        {"\u0085\u1680tester\u2028\u2029\u205F", "tester"},
        {"Ada Lovelace", "Ada Lovelace"},  // inner blanks stay
        {" Ada\u00A0Lovelace ", "Ada\u00A0Lovelace"},
        {"\u200Btester\u200B", "\u200Btester\u200B"},  // zero-width space is not white space
        {"\u00E9l\u00E8ve ", "\u00E9l\u00E8ve"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\u00A0\u2009\u3000\t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        AccountModel model;
        model.replace_account(account_of(c.username, "a@example.invalid", "Free"));
        EXPECT_EQ(model.account_name(), c.name);
    }
}

// 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character whose second byte is missing
// here. The blank right after 0xC3 must still count as a blank and go, while both odd bytes stay.
TEST(AccountModelTexts, TrimmingKeepsBytesThatAreNotUtf8) {
    // The literal is split after \xFF because a hex escape takes every hex digit that follows:
    // written in one piece, the "a" would become part of the escape.
    EXPECT_EQ(trim_unicode_white_space(" \xFF"
                                       "a\xC3 "),
              "\xFF"
              "a\xC3");
}

TEST(AccountModelTexts, TheSubtitleJoinsEmailAndPlanAsAnIsolatedList) {
    // Each part has an isolate of its own and the separator stands between them, outside both. A
    // part that stands alone is expected bare, without isolates.
    const std::string both = std::string(kFsi) + "tester@example.invalid" + std::string(kPdi) +
                             list_separator() + std::string(kFsi) + "Pro" + std::string(kPdi);
    struct Case {
        const char* name;
        std::optional<std::string> email;
        std::string plan;
        std::optional<std::string> subtitle;
    };
    // An empty e-mail counts as a missing one: both give the bare plan name, and no separator is
    // left dangling.
    const Case cases[] = {
        {"both", "tester@example.invalid", "Pro", both},
        {"no e-mail", std::nullopt, "Pro", "Pro"},
        {"empty e-mail", "", "Pro", "Pro"},
        {"no plan name", "tester@example.invalid", "", "tester@example.invalid"},
        {"neither", std::nullopt, "", std::nullopt},
        {"empty e-mail, no plan", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountModel model;
        model.replace_account(account_of("tester", c.email, c.plan));
        EXPECT_EQ(model.account_subtitle(), c.subtitle);
    }
    // The expected text is built with list_separator() itself, so the table would also pass with
    // an empty separator; this check rules that out.
    EXPECT_FALSE(list_separator().empty());
}

// The second account has no e-mail on purpose. If replacing merged the fields, the first address
// would survive and the subtitle would be the joined form instead of a bare "Pro".
TEST(AccountModelTexts, ReplacingTakesTheNewAccountWhole) {
    AccountModel model;
    model.replace_account(account_of("first", "first@example.invalid", "Free"));
    model.replace_account(account_of("second", std::nullopt, "Pro"));
    EXPECT_EQ(model.account_name(), "second");
    EXPECT_EQ(model.account_subtitle(), "Pro") << "nothing of the first account is left";
}

// The settings dialog's side: its model and a count of re-renders.
class RecordingAccountDialog final : public test::QuietSettingsDialogPort {
  public:
    // Does not count as a render. The tests read the model as soon as the render count is reached,
    // so a load has to replace the account before it calls render_delivery_state.
    void replace_account(store::CachedAccount account) override { model.replace_account(std::move(account)); }
    void render_delivery_state() override { ++renders; }

    AccountModel model;
    int renders = 0;
};

// The double's account with another user name and plan name.
std::string account_json(std::string_view username, std::string_view plan_name) {
    // test::json_quote supplies the quotation marks around both values, which is why the literals
    // beside them have none.
    return std::string(
               R"({"created_at":"2024-05-01T10:00:00Z","email":"tester@example.invalid","locale":"en",)") +
           R"("plan":{"access_through":null,"action":{"kind":"manage","label":"Manage plan"},"kind":"paid",)" +
           R"("name":)" + test::json_quote(plan_name) +
           R"(,"renews":true,"status_label":"Active","store":null,"tier":"pro"},)" +
           R"("terms_acceptance_required":false,"username":)" + test::json_quote(username) + "}";
}

// Each test gets a new core, store and dialog, while the default main loop is shared by the whole
// program. Hence the drains at both ends, which keep one test's queued work out of the next.
class AccountModelAgainstDouble : public test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        // Has to come first: service() is used below for the configuration.
        ServiceDoubleTest::SetUp();
        drain_default_context();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        auto websocket = transport::websocket_connector_new(*runtime);
        ASSERT_TRUE(websocket.has_value());
        core::CoreConfig config;
        config.api_base = service().api_base() + "/";
        config.api_version = service().api_version();
        auto credentials = std::make_shared<core::test::FakeCredentialStore>();
        credentials->set_load_answer(core::CredentialPresent{token_});
        // The fixture keeps the store it hands to the core, so that tests can empty or read the
        // account cache without going through the core.
        store_ = core::test::make_memory_store();
        core_ = core::new_vorna(std::move(config), std::move(*http), std::move(credentials), store_,
                                std::make_shared<async::ManualClock>(), std::move(*websocket));
        // The tests compare absolute request counts, so counting has to start at zero here.
        service().clear_requests();
    }

    void TearDown() override {
        // Runs for every test, also where no channel was started and the handle is still the
        // default one. The abort precedes the drain so that what it leaves on the loop runs while
        // the core and the store still exist.
        channel_.abort();
        drain_default_context();
    }

    // Counts requests that arrived, whatever their answer: one answered with a 500 or held back
    // counts as well.
    std::size_t account_requests() {
        std::size_t count = 0;
        for (const auto& request : service().requests()) {
            if (request.endpoint == "/account") ++count;
        }
        return count;
    }

    void await_renders(int count) {
        // Waits for at least this many renders; a test that needs the exact number drains the loop
        // and compares afterwards. A failure here returns from this helper only, not from the
        // calling test.
        ASSERT_TRUE(iterate_until([this, count] { return dialog_->renders >= count; }))
            << "the dialog was not rendered " << count << " times";
    }

    // Binds the dialog: the first load fetches (nothing is cached yet), and
    // because the cache was empty that fetch announces the account, so the
    // dialog loads a second time, from the cache.
    CoreWatch bind_dialog() {
        CoreWatch watch = watch_account_for_dialog(core_, dialog_);
        // EXPECT, not ASSERT: the fatal form needs a function that returns void, and this one
        // returns the watch.
        EXPECT_TRUE(watch.subscribed());
        await_renders(2);
        // Lets a surplus third load show up before the exact counts are checked.
        drain_default_context();
        EXPECT_EQ(dialog_->renders, 2);
        EXPECT_EQ(account_requests(), 1u) << "the announced reload came from the cache";
        return watch;
    }

    core::VornaHandle core_;
    store::StoreHandle store_;
    // The only lasting owner of the dialog: the last test resets it and expects the dialog to be
    // destroyed at once.
    std::shared_ptr<RecordingAccountDialog> dialog_ = std::make_shared<RecordingAccountDialog>();
    async::JoinHandle<core::CoreResult<void>> channel_;
};

TEST_F(AccountModelAgainstDouble, BindingLoadsTheAccountIntoTheDialog) {
    CoreWatch watch = bind_dialog();
    EXPECT_EQ(dialog_->model.account_name(), "tester");
    EXPECT_EQ(dialog_->model.account_subtitle(), std::string(kFsi) + "tester@example.invalid" +
                                                     std::string(kPdi) + list_separator() +
                                                     std::string(kFsi) + "Free" + std::string(kPdi));
}

TEST_F(AccountModelAgainstDouble, ARefreshAnnouncedByTheCoreReachesTheModelFromTheCache) {
    CoreWatch watch = bind_dialog();

    // The plan changes at the service; the core's refresh tells the account
    // listeners, the watch runs on the main loop and the dialog loads again.
    service().set_account(account_json("tester", "Pro"));
    async::spawn_local(core::fetch_account(core_)).detach();
    // Two renders came from binding, so the third belongs to the announced change.
    await_renders(3);
    EXPECT_EQ(dialog_->model.account_subtitle(), std::string(kFsi) + "tester@example.invalid" +
                                                     std::string(kPdi) + list_separator() +
                                                     std::string(kFsi) + "Pro" + std::string(kPdi));
    drain_default_context();
    // One request from binding and one from the refresh; a third would mean that the dialog's own
    // load had gone to the service.
    EXPECT_EQ(account_requests(), 2u) << "the dialog's load after the change came from the cache";

    // A refresh that finds nothing new announces nothing.
    async::spawn_local(core::fetch_account(core_)).detach();
    // An unchanged account brings no render to wait for, so the wait is for the request: one from
    // binding, two from the refreshes.
    ASSERT_TRUE(iterate_until([this] { return account_requests() == 3; }));
    drain_default_context();
    EXPECT_EQ(dialog_->renders, 3);
}

TEST_F(AccountModelAgainstDouble, AnAccountPushOnTheLiveChannelReachesTheModel) {
    CoreWatch watch = bind_dialog();

    // The channel fetches the account once it joined; that fetch finds the
    // account unchanged and announces nothing.
    channel_ = async::spawn_local(core::run_sync_service(core_));
    ASSERT_TRUE(iterate_until([this] { return account_requests() >= 2; })) << "the channel did not join";
    drain_default_context();
    EXPECT_EQ(dialog_->renders, 2);

    // The blanks around the new name also show that a pushed account goes through the model's
    // trimming.
    service().set_account(account_json("  Renamed User ", "Pro"), /*push=*/true);
    await_renders(3);
    EXPECT_EQ(dialog_->model.account_name(), "Renamed User");
    drain_default_context();
    // Binding, joining and the push make one request each.
    EXPECT_EQ(account_requests(), 3u) << "one fetch for the push; the dialog's load came from the cache";
}

TEST_F(AccountModelAgainstDouble, AFailedLoadKeepsTheAccountTheDialogHad) {
    // Loads without a watch, so nothing listens when the first fetch announces the account. That
    // is why one render is expected here and not the two of bind_dialog.
    spawn_account_load(core_, dialog_);
    await_renders(1);
    ASSERT_EQ(dialog_->model.account_name(), "tester");

    // Nothing fresh is cached and the service fails.
    ASSERT_TRUE(store::clear_account_cache(*store_).has_value());
    // The service's account now differs from the dialog's, so a load that slipped through would be
    // visible in both texts.
    service().set_account(account_json("someone else", "Pro"));
    service().add_fault(Fault::answer("/account", 500));
    spawn_account_load(core_, dialog_);
    ASSERT_TRUE(iterate_until([this] { return account_requests() == 2; }));
    drain_default_context();
    EXPECT_EQ(dialog_->renders, 1) << "a failed load renders nothing";
    EXPECT_EQ(dialog_->model.account_name(), "tester");
    EXPECT_EQ(dialog_->model.account_subtitle(), std::string(kFsi) + "tester@example.invalid" +
                                                     std::string(kPdi) + list_separator() +
                                                     std::string(kFsi) + "Free" + std::string(kPdi));
}

TEST_F(AccountModelAgainstDouble, ALoadThatEndsAfterTheDialogClosedIsDropped) {
    // Holding the answer keeps the load under way while the dialog is closed.
    service().add_fault(Fault::act("/account", "hold"));
    spawn_account_load(core_, dialog_);
    ASSERT_TRUE(iterate_until([this] { return account_requests() == 1; }));
    // Taken before the reset, as it is the only way left to see whether the dialog was destroyed.
    std::weak_ptr<RecordingAccountDialog> gone = dialog_;
    dialog_.reset();
    ASSERT_TRUE(gone.expired()) << "the load does not keep the dialog alive";
    // A count of one proves that the load was still waiting for its answer when the dialog went
    // away.
    EXPECT_EQ(service().release_held(), 1);
    // The account still reaches the cache; nothing else happens.
    ASSERT_TRUE(iterate_until([this] {
        auto cached = store::read_account(*store_, core::ACCOUNT_FRESHNESS_SECONDS, "");
        // The outer value says that the read succeeded, the inner one that it found an account.
        // The cache is polled because a closed dialog gives no render to wait for.
        return cached.has_value() && cached->has_value();
    }));
    // Runs what is left of the load, so that a late use of the destroyed dialog would happen
    // within this test.
    drain_default_context();
}

}  // namespace
}  // namespace vorna::host
