/*
 * Builds a core on real HTTP and WebSocket transports but with the clock of a recording sleeper,
 * and offers the probes a long run needs to judge it. make_soak_core opens a file store in a
 * temporary directory and wires the core through two recorders: RecordingSleeper notes the waits
 * asked for, RecordingConnector the connection attempts. What the double holds is read from its
 * control state and through OtherDevice, a separate client with its own bearer, and
 * compare_store_with sets that against the store. The remaining functions count descriptors,
 * main-context sources and live connections, and make varied notifications from a number.
 */
#include "soak_rig.h"

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <map>
#include <set>
#include <utility>

#include "core/backoff.h"
#include "core/core_config.h"
#include "store/notification_queries.h"
#include "store/store_opening.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::soak {

std::uint64_t soak_seed(std::uint64_t fallback) {
    std::uint64_t seed = fallback;
    if (const char* text = std::getenv("VORNA_SOAK_SEED"); text != nullptr && *text != '\0') {
        // Base 0 lets the prefix choose the radix: "31" and "0x1f" both give 31, while "037" is
        // read as octal and also gives 31. An unset or empty variable keeps the fallback.
        seed = std::strtoull(text, nullptr, 0);
    }
    std::fprintf(stderr, "soak seed %llu (replay with VORNA_SOAK_SEED=%llu)\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    return seed;
}

// --- virtual time -----------------------------------------------------------------

async::Task<void> RecordingSleeper::sleep(std::uint64_t ms) {
    {
        // The wait is noted when sleep() is called, with the virtual time at that moment, not when
        // the returned task is awaited or ends. The inner block releases the mutex before the
        // clock takes over, so waits() is never held up by a pending sleep.
        std::lock_guard lock(mutex_);
        waits_.push_back({clock_.now_ms(), ms});
    }
    return clock_.sleep(ms);
}

std::vector<RecordingSleeper::Wait> RecordingSleeper::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

// Gives the waits for one jitter value, a number of millionths of the base added to half the base.
// With jitter 250,000 the first wait is 250 + 125 = 375 ms and the last 15,000 + 7,500 = 22,500
// ms; jitter 0 gives half of each base and 500,000 the full base.
std::vector<std::uint64_t> backoff_waits_for(std::uint64_t jitter) {
    std::vector<std::uint64_t> waits;
    for (std::uint64_t base : {500, 1000, 2000, 4000, 8000, 16000, 30000}) {
        // Multiplying before dividing matters in integer arithmetic: jitter / 1,000,000 on its own
        // would be 0 for every jitter below a million.
        waits.push_back(base / 2 + (base * jitter) / 1'000'000);
    }
    return waits;
}

// --- connection attempts ----------------------------------------------------------

namespace {

// Forwards every call to the wrapped connection and adds one log entry per connect(). The log is
// shared with the connector that made it, so entries stay readable there after the connection is
// gone, and a connection that outlives its connector can still write.
class RecordingConnection final : public transport::WebSocketConnection {
  public:
    RecordingConnection(std::shared_ptr<transport::WebSocketConnection> inner,
                        std::function<RecordingConnector::Attempt()> stamp,
                        std::shared_ptr<RecordingConnector::Log> log)
        : inner_(std::move(inner)), stamp_(std::move(stamp)), log_(std::move(log)) {}

    async::Task<transport::WsResult> connect(
        std::string url, std::vector<std::pair<std::string, std::string>> headers) override {
        {
            std::lock_guard lock(log_->mutex);
            // Logged before the inner connect starts, so attempts that fail or never finish are
            // counted too. The stamp runs with the log's mutex held, which keeps entries in the
            // order their stamps were taken; a stamp must therefore not call attempts(), which
            // takes the same mutex.
            log_->attempts.push_back(stamp_());
        }
        return inner_->connect(std::move(url), std::move(headers));
    }
    async::Task<transport::WsResult> send(transport::WsMessage message) override {
        return inner_->send(std::move(message));
    }
    async::Task<transport::WsEvent> next_event() override { return inner_->next_event(); }
    async::Task<transport::WsResult> close(std::uint16_t code, std::string reason) override {
        return inner_->close(code, std::move(reason));
    }

  private:
    std::shared_ptr<transport::WebSocketConnection> inner_;
    std::function<RecordingConnector::Attempt()> stamp_;
    std::shared_ptr<RecordingConnector::Log> log_;
};

}  // namespace

RecordingConnector::RecordingConnector(std::shared_ptr<transport::WebSocketConnector> inner,
                                       std::function<Attempt()> stamp)
    : inner_(std::move(inner)), stamp_(std::move(stamp)) {}

std::shared_ptr<transport::WebSocketConnection> RecordingConnector::new_connection() {
    // Making a connection logs nothing by itself; an entry appears when its connect() is called.
    return std::make_shared<RecordingConnection>(inner_->new_connection(), stamp_, log_);
}

std::vector<RecordingConnector::Attempt> RecordingConnector::attempts() const {
    std::lock_guard lock(log_->mutex);
    return log_->attempts;
}

// --- the core ---------------------------------------------------------------------

SoakCore::~SoakCore() {
    // The core goes first because it was given the connector and the store. The store reference is
    // dropped before the directory is removed, since its database file lies inside.
    core.reset();
    connector.reset();
    store.reset();
    if (!data_dir.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which a destructor must not do.
        std::filesystem::remove_all(data_dir, ignored);
    }
}

// Returns null after recording a test failure when any step fails, so callers have to check the
// result before using it. The half-built SoakCore is destroyed on that path.
std::unique_ptr<SoakCore> make_soak_core(test::ServiceDouble& service, const std::string& token) {
    auto made = std::make_unique<SoakCore>();
    gchar* dir = g_dir_make_tmp("vorna-soak-XXXXXX", nullptr);
    if (dir == nullptr) {
        ADD_FAILURE() << "no temporary directory";
        return nullptr;
    }
    // From here on the destructor owns the clean-up: an early return below also removes the
    // directory.
    made->data_dir = dir;
    g_free(dir);
    auto opened = store::open_file_store(made->data_dir + "/store.sqlite");
    if (!opened) {
        ADD_FAILURE() << "store: " << opened.error().display();
        return nullptr;
    }
    made->store = std::move(*opened);

    auto runtime = transport::shared_runtime();
    if (!runtime) {
        ADD_FAILURE() << "no transport runtime";
        return nullptr;
    }
    transport::HttpClientOptions http_options;
    http_options.connect_timeout = std::chrono::milliseconds(3000);
    http_options.request_timeout = std::chrono::milliseconds(4000);
    auto http = transport::http_transport_new(*runtime, http_options);
    if (!http) {
        ADD_FAILURE() << "no HTTP transport";
        return nullptr;
    }
    transport::WsConnectorOptions ws_options;
    ws_options.connect_limit = std::chrono::milliseconds(3000);
    ws_options.send_limit = std::chrono::milliseconds(3000);
    ws_options.close_limit = std::chrono::milliseconds(3000);
    auto websocket = transport::websocket_connector_new(*runtime, ws_options);
    if (!websocket) {
        ADD_FAILURE() << "no WebSocket connector";
        return nullptr;
    }

    // The connector's stamp needs the core, but the core can only be made once the connector
    // exists. This shared cell breaks the circle: the stamp captures it empty and it is filled
    // after new_vorna. It holds a weak pointer because a strong one would form a cycle from core
    // to connector to stamp and back, and the core would never be freed.
    auto core_cell = std::make_shared<std::weak_ptr<core::Vorna>>();
    auto clock = made->sleeper;
    made->connector = std::make_shared<RecordingConnector>(*websocket, [core_cell, clock] {
        RecordingConnector::Attempt attempt{clock->clock().now_ms(), 0};
        // The generation stays 0 when no core is reachable, which is the case before the cell is
        // filled and after the core is gone.
        if (auto core = core_cell->lock()) attempt.generation = core->credential_generation.load();
        return attempt;
    });

    // The credential answer is set before the core is made, so the core finds the token at
    // whatever point it first loads it.
    made->credentials->set_load_answer(core::CredentialPresent{token});
    core::CoreConfig config = core::core_config_default();
    config.api_base = service.api_base();
    config.api_version = service.api_version();
    made->core = core::new_vorna(std::move(config), *http, made->credentials, made->store, made->sleeper,
                                 made->connector);
    *core_cell = made->core;
    // Taken from the same store the core was given, so the jitter kept here belongs to this data
    // directory and not to another run's.
    auto backoff = core::backoff_for_install(*made->store);
    if (!backoff) {
        ADD_FAILURE() << "no jitter seed";
        return nullptr;
    }
    made->jitter = backoff->jitter();
    return made;
}

// --- another device ---------------------------------------------------------------

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    // libcurl treats any return value other than the number of bytes offered as a write error and
    // aborts the transfer.
    return size * count;
}

}  // namespace

OtherDevice::OtherDevice(const test::ServiceDouble& service, std::string token)
    : base_(service.api_url("")), ca_file_(service.ca_file()), token_(std::move(token)) {}

// Makes one blocking request and returns its HTTP status, or 0 when no handle could be made or the
// transfer failed. The body is handed over whatever the status, so after a failed transfer it may
// be partial; it is left untouched only when there was no handle. The path is appended to the base
// as it is.
long OtherDevice::call(std::string_view method, std::string_view path, std::string* body) const {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return 0;
    std::string sink;
    const std::string url = base_ + std::string(path);
    const std::string method_text(method);
    const std::string authorization = "authorization: Bearer " + token_;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    // libcurl keeps only the pointer to these fields and does not copy them; a string literal
    // lives long enough. The other methods used here send no body.
    if (method == "POST") curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    // "*" turns proxies off for every host, so proxy settings in the environment cannot divert the
    // request.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The handle only borrows the header list, so it may be freed only once the transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (body != nullptr) *body = std::move(sink);
    return status;
}

// --- the double's inbox -----------------------------------------------------------

namespace {

std::optional<std::string> control_state(test::ServiceDouble& service) {
    auto reply = service.control("GET", "/state");
    if (!reply || reply->status != 200) return std::nullopt;
    return reply->body;
}

std::int64_t seconds_of(std::string_view rfc3339) {
    GDateTime* parsed = g_date_time_new_from_iso8601(std::string(rfc3339).c_str(), nullptr);
    // INT64_MIN marks text that cannot be parsed, so it matches no real date in a comparison. As
    // no default time zone is passed, a time without an offset also ends here.
    if (parsed == nullptr) return INT64_MIN;
    const std::int64_t seconds = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    return seconds;
}

}  // namespace

std::vector<std::int64_t> double_ids(test::ServiceDouble& service) {
    std::vector<std::int64_t> ids;
    auto state = control_state(service);
    // An unreadable state gives the same empty list as an empty inbox; double_read_flags tells the
    // two apart.
    if (!state) return ids;
    simdjson::ondemand::parser parser;
    // simdjson reads past the end of the text and needs the padding. On-demand values point into
    // this buffer and the parser, so both must outlive the document.
    simdjson::padded_string padded(*state);
    auto document = parser.iterate(padded);
    for (auto value : document["notifications"].get_array()) ids.push_back(value.get_int64().value());
    return ids;
}

namespace {

// The double's ids and its read watermark (a notification is read when its id
// is at most the watermark).
struct HeldIds {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> read_watermark;

    // Without a watermark nothing counts as read. With watermark 7, id 7 is read and id 8 is not.
    bool read(std::int64_t id) const { return read_watermark.has_value() && id <= *read_watermark; }
};

std::optional<HeldIds> held_ids(test::ServiceDouble& service) {
    auto state = control_state(service);
    if (!state) return std::nullopt;
    HeldIds held;
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(*state);
    auto document = parser.iterate(padded);
    for (auto value : document["notifications"].get_array()) held.ids.push_back(value.get_int64().value());
    auto watermarks = document["watermarks"].get_object();
    for (auto field : watermarks) {
        if (std::string_view(field.unescaped_key().value()) != "read_watermark") continue;
        // A null or absent watermark leaves the optional empty, which read() takes as nothing
        // read.
        if (!field.value().is_null()) held.read_watermark = field.value().get_int64().value();
    }
    return held;
}

}  // namespace

std::optional<std::map<std::int64_t, bool>> double_read_flags(test::ServiceDouble& service) {
    auto held = held_ids(service);
    if (!held) return std::nullopt;
    std::map<std::int64_t, bool> flags;
    for (const std::int64_t id : held->ids) flags.emplace(id, held->read(id));
    return flags;
}

// Fetches the ids and the watermark once, then each notification by its own request as the other
// device. It is all or nothing: one answer other than 200, for example because a notification was
// deleted in between, gives no inbox and a reason. The reason is written without a check, so `why`
// must not be null.
std::optional<std::vector<ExpectedNotification>> double_inbox(test::ServiceDouble& service,
                                                              const OtherDevice& device, std::string* why) {
    auto held = held_ids(service);
    if (!held) {
        *why = "the double's state could not be read";
        return std::nullopt;
    }
    std::vector<ExpectedNotification> inbox;
    for (const std::int64_t id : held->ids) {
        std::string body;
        const long status = device.call("GET", "/notifications/" + std::to_string(id), &body);
        if (status != 200) {
            *why = std::format("GET of notification {} answered {}", id, status);
            return std::nullopt;
        }
        simdjson::ondemand::parser parser;
        simdjson::padded_string padded(body);
        auto document = parser.iterate(padded);
        ExpectedNotification note;
        note.id = id;
        // Fields may come in any order and unknown ones are skipped; a field that is absent keeps
        // the default of ExpectedNotification.
        for (auto field : document.get_object()) {
            const std::string_view key = field.unescaped_key().value();
            auto value = field.value();
            if (key == "application")
                note.application = std::string(value.get_string().value());
            else if (key == "event")
                note.event = std::string(value.get_string().value());
            else if (key == "description")
                note.description = std::string(value.get_string().value());
            else if (key == "url")
                note.url = std::string(value.get_string().value());
            else if (key == "source_id")
                note.source_id = value.get_int64().value();
            else if (key == "priority")
                note.priority = std::string(value.get_string().value());
            else if (key == "date")
                note.date_seconds = seconds_of(value.get_string().value());
        }
        // The read flag comes from the watermark fetched before these requests, not from the
        // notification's own body, so a read marked meanwhile does not show.
        note.read = held->read(id);
        inbox.push_back(std::move(note));
    }
    return inbox;
}

// Returns an empty string when the store matches, otherwise one line per difference.
std::string compare_store_with(store::Store& store, const std::vector<ExpectedNotification>& expected) {
    auto rows = store::list_notifications(store, store::NotificationQuery{});
    if (!rows) return "the store could not be listed: " + rows.error().display();
    // The map points into `rows`, so erasing an entry below leaves the record itself valid.
    std::map<std::int64_t, const store::NotificationRecord*> stored;
    for (const auto& row : *rows) stored[row.id] = &row;
    std::string differences;
    int shown = 0;
    auto note = [&](std::string line) {
        // All differences are counted but only the first 12 are written out: with 15 of them the
        // text ends in "... and 3 more".
        if (++shown <= 12) differences += line + "\n";
    };
    for (const auto& want : expected) {
        auto found = stored.find(want.id);
        if (found == stored.end()) {
            note(std::format("notification {} is missing from the store", want.id));
            continue;
        }
        const auto& row = *found->second;
        // Matched rows are taken out, so whatever is left after the loop is in the store but not
        // at the service.
        stored.erase(found);
        // The expected date has whole seconds only, hence the demand that the stored nanoseconds
        // be 0. The read flag is compared separately, so one notification can produce two lines.
        if (row.application != want.application || row.event != want.event ||
            row.description != want.description || row.url != want.url || row.source_id != want.source_id ||
            api::priority_as_str(row.priority) != want.priority || row.date.seconds != want.date_seconds ||
            row.date.nanos != 0) {
            note(std::format("notification {} differs in content (event '{}' stored, '{}' served)", want.id,
                             row.event, want.event));
        }
        if (row.read != want.read) {
            note(std::format("notification {} is {} in the store but {} at the service", want.id,
                             row.read ? "read" : "unread", want.read ? "read" : "unread"));
        }
    }
    for (const auto& [id, row] : stored)
        note(std::format("notification {} stays in the store but is gone", id));
    if (shown > 12) differences += std::format("... and {} more\n", shown - 12);
    return differences;
}

// --- process resources ------------------------------------------------------------

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::size_t attached_sources(GMainContext* context) {
    // Source ids are handed out in increasing order per context: a probe
    // source gives the highest id so far.
    GSource* probe = g_idle_source_new();
    const guint highest = g_source_attach(probe, context);
    // Destroyed at once, so the probe is never dispatched and does not count itself.
    g_source_destroy(probe);
    g_source_unref(probe);
    std::size_t count = 0;
    // Ids start at 1. If ids 1 to 5 were handed out and 2 and 4 are gone, the probe gets 6 and the
    // count is 3. The walk grows with all ids ever handed out, not with the live sources. The
    // lookup returns no reference, so no other thread may remove sources from this context
    // meanwhile.
    for (guint id = 1; id < highest; ++id) {
        GSource* source = g_main_context_find_source_by_id(context, id);
        if (source != nullptr && !g_source_is_destroyed(source)) ++count;
    }
    return count;
}

namespace {

struct Connections {
    std::size_t total = 0;
    // Every topic some live connection has joined.
    std::set<std::string, std::less<>> joined;
};

Connections double_connections(test::ServiceDouble& service) {
    Connections found;
    auto state = control_state(service);
    // An unreadable state looks the same as no connections at all, so a count of 0 alone does not
    // prove that the double has none.
    if (!state) return found;
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(*state);
    auto document = parser.iterate(padded);
    for (auto connection : document["connections"].get_array()) {
        // Connections that have joined nothing count as well. Two connections that both joined
        // "sync" give a total of 2 but a single entry in the set.
        ++found.total;
        for (auto topic : connection["topics"].get_array()) {
            found.joined.emplace(std::string_view(topic.get_string().value()));
        }
    }
    return found;
}

}  // namespace

bool double_has_sync_connection(test::ServiceDouble& service) {
    return double_has_joined(service, "sync");
}

bool double_has_joined(test::ServiceDouble& service, std::string_view topic) {
    // The set's transparent comparison lets a string_view be looked up without making a string.
    return double_connections(service).joined.contains(topic);
}

std::size_t double_connection_count(test::ServiceDouble& service) {
    return double_connections(service).total;
}

// The same draw always gives the same JSON, so a replayed seed repeats its notifications.
// Application, event and priority are the base-5 digits of the draw, so 125 consecutive draws
// cover every combination. Draw 37 gives "Deploys", the third event with "#37", "moderate", source
// 37 and day 10 at 13:37, with a description but no url.
std::string varied_notification_json(std::uint64_t draw) {
    static constexpr const char* kApplications[] = {"Backups", "Monitoring", "Deploys", "Kalender", "Ωmega"};
    static constexpr const char* kPriorities[] = {"very_low", "moderate", "normal", "high", "emergency"};
    static constexpr const char* kEvents[] = {"Disk full", "Build <b>green</b>", "Zählerstand & mehr",
                                              "\"quoted\" event", "日本語のイベント"};
    std::string json = "{";
    json += "\"application\":" + test::json_quote(kApplications[draw % 5]);
    json += ",\"event\":" + test::json_quote(std::format("{} #{}", kEvents[(draw / 5) % 5], draw % 1000));
    json += ",\"priority\":" + test::json_quote(kPriorities[(draw / 25) % 5]);
    json += ",\"source_id\":" + std::to_string(draw % 97);
    // The day stays within 1 to 28, the hour within 0 to 23 and the minute within 0 to 59, so
    // every draw makes a valid time.
    json += std::format(",\"date\":\"2026-03-{:02}T{:02}:{:02}:00Z\"", 1 + draw % 28, draw % 24, draw % 60);
    // The optional fields come and go independently: draw 12 has a url but no description, draw 8
    // has both and draw 3 has neither.
    if (draw % 3 != 0) json += ",\"description\":" + test::json_quote(std::format("Line one\nline {}", draw));
    if (draw % 4 == 0) json += ",\"url\":" + test::json_quote(std::format("https://example.test/n/{}", draw));
    json += "}";
    return json;
}

}  // namespace vorna::soak
