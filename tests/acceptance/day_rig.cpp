/*
 * Runs the program's core inside the test process, against a service double and a fake desktop
 * portal, and compares what the store kept with what the double holds. Construction sets up the
 * main context and the fakes; bootstrap() must then succeed before anything that uses the parts,
 * such as supervision, alerting or signing in. Nothing on the rig's context advances by itself:
 * run_until pumps it, and the waiting methods are built on that. Views and captured failures
 * collect in a shared, mutex-guarded state that outlives each core.
 */
#include "day_rig.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <format>
#include <utility>

#include "base/log.h"
#include "core/bearer.h"
#include "core/credential_store.h"
#include "core/session.h"
#include "core/signals.h"
#include "host/session_links.h"
#include "port_fakes.h"
#include "store/notification_queries.h"

namespace vorna::test {

namespace {

using namespace std::chrono_literals;

// Refuses each request to open a link, so no browser starts; sign_in_with_device_code approves the
// grant at the double instead.
class NoOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("no browser in this test"));
    }
};

// The state the rejection hop carries to the main context.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    // curl takes any other count as a write error and fails the transfer.
    return size * count;
}

}  // namespace

// The window as the session tasks see it: it records every view, and
// alerting follows whether the view is signed in.
class DayRig::RigWindow final : public QuietWindowPort {
  public:
    explicit RigWindow(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void mirror_session_state(const host::SessionView& view) override {
        std::shared_ptr<host::AlertingHandle> handle;
        {
            // The alerting handle is copied out under the lock and used after it, so the mutex is
            // not held during that call. It is a weak reference: once drop_core has released the
            // alerting, only the view is recorded.
            std::lock_guard lock(shared_->mutex);
            shared_->views.push_back(view);
            handle = shared_->alerting.lock();
        }
        if (handle) host::set_alerting_allowed(*handle, view.is<host::SessionView::SignedIn>());
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// A failed step records its reason in setup_error_ and returns, leaving the later members empty,
// so callers must check ready() first.
DayRig::DayRig(ServiceDouble& service, DayRigOptions options) : service_(&service), options_(options) {
    context_ = g_main_context_new();
    // GIO operations started on this thread from now on report to context_. The destructor undoes
    // the push.
    g_main_context_push_thread_default(context_);

    auto portal = FakePortal::start();
    if (!portal) {
        setup_error_ = "fake portal: " + portal.error();
        return;
    }
    portal_ = std::move(*portal);

    if (options_.notification_server) {
        gtk_notifications_ = fake_gtk_notifications();
        if (!gtk_notifications_->start()) {
            setup_error_ = "the fake notification server did not start";
            return;
        }
    }
    unlock_busy_ = std::make_shared<std::atomic<bool>>(false);
    window_ = std::make_shared<RigWindow>(shared_);
}

// The core goes first because drop_core still pumps context_, which is therefore popped and
// released last.
DayRig::~DayRig() {
    drop_core();
    if (application_ != nullptr) g_clear_object(&application_);
    portal_.reset();
    gtk_notifications_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

// Also the first step of bootstrap(), so it must cope with having no parts. The network connection
// goes first, so that a network change cannot restart drivers that are being aborted. The data
// directory, the application and the recorded views stay, so a following bootstrap() opens the
// same store, as a restarted program would.
void DayRig::drop_core() {
    network_restart_.disconnect();
    sign_in_.reset();
    if (parts_) {
        for (auto& driver : parts_->drivers) {
            if (driver.restart_state) driver.restart_state->task.abort();
        }
    }
    supervision_.reset();
    alerting_.reset();
    // What the aborted tasks leave behind (cancelled transfers, closing
    // sockets) finishes before the parts go.
    run_for(200ms);
    // The installed listener was given the window and the context; an empty one replaces it before
    // the parts are released.
    if (parts_) parts_->credential_store->set_rejection_listener({});
    parts_.reset();
    run_for(50ms);
}

// Can be called again on the same rig: the old core is dropped, and the new one is built over the
// same data directory.
std::expected<void, std::string> DayRig::bootstrap() {
    if (!ready()) return std::unexpected(setup_error_);
    drop_core();
    host::BootstrapOptions seam;
    seam.api_base = service_->api_base();
    seam.data_dir = data_.path();
    seam.secret_limits = options_.secret_limits;
    // Captures shared_ and not the rig, so a late report still has a place to go.
    seam.capture = [shared = shared_](std::string kind, std::string detail) {
        std::lock_guard lock(shared->mutex);
        shared->captured.push_back({std::move(kind), std::move(detail)});
    };
    auto parts = host::core_bootstrap(std::make_shared<NoOpener>(), std::move(seam));
    if (!parts) return std::unexpected(parts.error());
    parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
    sign_in_ = std::make_unique<host::SignInRunner>();

    // As the application wires it.
    host::install_rejection_listener(*parts_, window_, context_);
    return {};
}

// Needs a successful bootstrap(), since it dereferences parts_. drop_core takes both the
// supervision and the network connection down again.
void DayRig::start_supervision() {
    supervision_ = host::supervision_for(*parts_, [shared = shared_](std::string kind, std::string detail) {
        std::lock_guard lock(shared->mutex);
        shared->captured.push_back({std::move(kind), std::move(detail)});
    });
    host::start_drivers(*supervision_);
    network_restart_ = host::connect_network_restart(supervision_, g_network_monitor_get_default());
}

// Emits the monitor's signal by hand, and the handlers run before this returns. The monitor's own
// properties do not change, so code that reads them still sees the machine's real network.
void DayRig::announce_network(bool available) {
    g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", available ? TRUE : FALSE);
}

// The condition is tested before the clock, so even a zero deadline gets one round of pumping and
// one test, and a condition that comes true in the last round counts.
bool DayRig::run_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline.value_or(options_.default_deadline);
    while (true) {
        while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
        // Store-change watches and alert hops go through the global default
        // context (the application's main loop runs both as one).
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Block until something is ready, but look at the condition again
        // at least every 25 ms (it may depend on another process).
        GSource* tick = g_timeout_source_new(25);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context_);
        // Blocks on context_ alone. Work that arrives on the global default context meanwhile
        // waits for the tick, 25 ms at most.
        g_main_context_iteration(context_, TRUE);
        // Another source may have ended the wait before the tick fired; without this, unused ticks
        // would pile up on the context.
        g_source_destroy(tick);
        g_source_unref(tick);
    }
}

// The condition is never true, so the whole span is spent pumping and the false result means
// nothing.
void DayRig::run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
}

// Needs the parts from bootstrap(). The application outlives drop_core, so enabling alerts again
// for a new core reuses it and does not register a second one.
bool DayRig::enable_alerting() {
    if (alerting_) return true;
    if (application_ == nullptr) {
        application_ = g_application_new("com.vornaapp.Vorna", G_APPLICATION_DEFAULT_FLAGS);
        if (!g_application_register(application_, nullptr, nullptr)) return false;
    }
    alerting_ = std::make_shared<host::AlertingHandle>(
        host::alerter_new(host::watch_store_changes(*parts_->store), *parts_->core, parts_->store,
                          desktop::notifier_new(application_, "com.vornaapp.Vorna"), parts_->clock,
                          session_view().is<host::SessionView::SignedIn>()));
    // Lets RigWindow find the alerting, so later session changes switch it on or off. The value
    // passed above covers only the state at this moment.
    std::lock_guard lock(shared_->mutex);
    shared_->alerting = alerting_;
    return true;
}

host::SessionView DayRig::session_view() {
    return parts_->session_controller->session_view();
}

// Returns a copy made under the lock, so a test can walk it while new views arrive.
std::vector<host::SessionView> DayRig::views() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->views;
}

std::vector<CapturedFailure> DayRig::captured() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->captured;
}

void DayRig::verify_stored_session() {
    // exchange gives the old value, so a call made while the flag is up starts no second
    // verification. The task shares the flag and runs on context_, so it needs run_until to
    // advance.
    if (unlock_busy_->exchange(true)) return;
    async::spawn_local(host::verify_stored_session_task(parts_, unlock_busy_, window_), context_).detach();
}

::testing::AssertionResult DayRig::sign_in_with_device_code() {
    // Only requests after this mark count, so a device code issued to an earlier attempt does not
    // satisfy the wait below.
    const std::size_t before = service_->requests().size();
    sign_in_->log_in(parts_, window_);
    // Tested before any pumping: log_in has to reach this state before it returns.
    if (!session_view().is<host::SessionView::Authorizing>())
        return ::testing::AssertionFailure() << "log-in did not start an attempt";
    const bool asked = run_until([&] {
        for (const auto& request : service_->requests(before))
            if (request.endpoint == "/auth/device" && request.answer == 200) return true;
        return false;
    });
    if (!asked) return ::testing::AssertionFailure() << "no device code was issued";
    // Reached only once the double has answered a device request with 200, so there is a code to
    // approve.
    if (!service_->approve_device())
        return ::testing::AssertionFailure() << "the grant could not be approved";
    const bool signed_in = run_until([&] { return session_view().is<host::SessionView::SignedIn>(); });
    if (!signed_in) return ::testing::AssertionFailure() << "the session did not become signed in";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DayRig::sign_out() {
    auto done = run(host::sign_out_task(parts_, window_));
    if (!done) return ::testing::AssertionFailure() << "the sign-out did not finish";
    if (!session_view().is<host::SessionView::SignedOut>())
        return ::testing::AssertionFailure() << "the session is not signed out after the sign-out";
    return ::testing::AssertionSuccess();
}

std::optional<std::string> DayRig::held_bearer() {
    auto token = run(core::bearer_token(parts_->core));
    // The outer layer is empty when the task did not finish, the inner one when the core gave an
    // error. Both become nullopt, so the caller cannot tell them apart.
    if (!token || !token->has_value()) return std::nullopt;
    return **token;
}

// A reply that cannot be read or parsed marks the test as failed and returns an empty inbox, so
// the caller goes on with no ids.
DoubleInbox DayRig::double_inbox() {
    DoubleInbox inbox;
    auto reply = service_->control("GET", "/state");
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "the double's state could not be read";
        return inbox;
    }
    // The elements and string views point into the parser's memory, so texts are copied into the
    // inbox before it goes out of scope.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(reply->body).get(root) != simdjson::SUCCESS) {
        ADD_FAILURE() << "the double's state is not JSON";
        return inbox;
    }
    for (auto id : root["notifications"].get_array()) inbox.ids.push_back(id.get_int64().value());
    auto marks = root["watermarks"];
    std::int64_t mark = 0;
    // A missing or null watermark leaves the optional empty, which is not the same as a watermark
    // of 0.
    if (marks["read_watermark"].get_int64().get(mark) == simdjson::SUCCESS) inbox.read_watermark = mark;
    if (marks["delete_watermark"].get_int64().get(mark) == simdjson::SUCCESS) inbox.delete_watermark = mark;
    for (auto token : root["tokens"].get_array())
        inbox.tokens.emplace_back(std::string_view(token.get_string()));
    for (auto connection : root["connections"].get_array()) {
        // Topics of all connections share one list: two connections with three topics each give a
        // count of 2 and six entries.
        ++inbox.connections;
        for (auto topic : connection["topics"].get_array())
            inbox.connection_topics.emplace_back(std::string_view(topic.get_string()));
    }
    for (auto destination : root["destinations"].get_array()) {
        DoubleDestination entry;
        // The id is required, and value() throws without it. The device, priority and dnd fields
        // below may be absent and then keep their defaults.
        entry.id = destination["id"].get_int64().value();
        std::string_view text;
        if (destination["device"].get_string().get(text) == simdjson::SUCCESS) entry.device = text;
        if (destination["min_priority"].get_string().get(text) == simdjson::SUCCESS)
            entry.min_priority = text;
        bool flag = false;
        if (destination["dnd"].get_bool().get(flag) == simdjson::SUCCESS) entry.dnd = flag;
        inbox.destinations.push_back(std::move(entry));
    }
    inbox.held = static_cast<int>(root["held"].get_int64().value());
    return inbox;
}

std::vector<store::NotificationRecord> DayRig::store_rows() {
    auto rows = store::list_notifications(*parts_->store, store::NotificationQuery{});
    if (!rows) {
        ADD_FAILURE() << "the store could not be read: " << rows.error().display();
        return {};
    }
    // store_matches_double compares position by position and uses set_difference, which needs
    // sorted input.
    std::ranges::sort(*rows, {}, &store::NotificationRecord::id);
    return std::move(*rows);
}

::testing::AssertionResult DayRig::store_matches_double() {
    const auto inbox = double_inbox();
    const auto rows = store_rows();
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
    // The double's ids are used in the order of its reply, so they must come in ascending order.
    // With 1, 2, 4 in the store and 1, 2, 3, 4 at the double, the message says one missing, none
    // extra, first missing id 3.
    if (ids != inbox.ids) {
        std::vector<std::int64_t> missing, extra;
        std::ranges::set_difference(inbox.ids, ids, std::back_inserter(missing));
        std::ranges::set_difference(ids, inbox.ids, std::back_inserter(extra));
        auto result = ::testing::AssertionFailure()
                      << "the store shows " << ids.size() << " notifications, the double has "
                      << inbox.ids.size() << "; missing " << missing.size() << ", extra " << extra.size();
        if (!missing.empty()) result << " (first missing id " << missing.front() << ")";
        if (!extra.empty()) result << " (first extra id " << extra.front() << ")";
        return result;
    }
    for (const auto& row : rows) {
        // The watermark is inclusive: at 7, notification 7 is read and 8 is unread. Without a
        // watermark, each one must be unread.
        const bool read = inbox.read_watermark && row.id <= *inbox.read_watermark;
        if (row.read != read)
            return ::testing::AssertionFailure()
                   << "notification " << row.id << " reads as " << (row.read ? "read" : "unread")
                   << " in the store, the double's read watermark is "
                   << (inbox.read_watermark ? std::to_string(*inbox.read_watermark) : std::string("none"));
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DayRig::await_store_matches_double(
    std::optional<std::chrono::milliseconds> deadline) {
    // Compared every quarter second at most: the comparison reads the whole
    // store and the double's state.
    auto last = std::chrono::steady_clock::time_point{};
    bool matched = run_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < 250ms) return false;
            last = now;
            // A mismatch only means another round, but a failure to read the double or the store
            // during polling still marks the test as failed.
            return static_cast<bool>(store_matches_double());
        },
        deadline);
    if (matched) return ::testing::AssertionSuccess();
    // Compared once more after the deadline so that the caller gets the message naming the
    // difference; if the store has caught up since, this succeeds.
    return store_matches_double();
}

// Ends the session directly at the service, without going through the core. An HTTP refusal is not
// an error here: a 401 comes back as the status 401, and only a failed transfer gives the error
// text.
std::expected<long, std::string> DayRig::revoke_at_double(const std::string& bearer) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("no curl handle"));
    const std::string url = service_->api_url("/auth/session");
    const std::string authorization = "authorization: Bearer " + bearer;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    // curl keeps the pointer and does not copy the list, so it is freed only after the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, service_->ca_file().c_str());
    // The asterisk matches each host, so a proxy set in the environment is not used.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested after both releases, so the error path frees the list and the handle too.
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return status;
}

std::filesystem::path DayRig::program_dir() const {
    return std::filesystem::path(data_.path()) / "vorna";
}
std::filesystem::path DayRig::credential_file() const {
    return program_dir() / "credentials";
}
std::filesystem::path DayRig::store_file() const {
    return program_dir() / std::string(host::kStoreFileName);
}

void DayRigTest::SetUp() {
    // The base fixture comes first because the rig is built on its service.
    ServiceDoubleTest::SetUp();
    rig = std::make_unique<DayRig>(service(), rig_options());
    ASSERT_TRUE(rig->ready()) << rig->setup_error();
}

void DayRigTest::TearDown() {
    // The rig holds a plain pointer to the service, so it is destroyed here, while the service
    // still exists.
    rig.reset();
}

}  // namespace vorna::test
