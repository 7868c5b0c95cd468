/*
 * Turns captured failures into JSON events and posts them with libcurl from one worker thread.
 * Callers go through a mutex-guarded client pointer, which start-up binds and closing unbinds, and
 * with no client bound a capture is a no-op. A bounded queue hands events to the worker, which
 * sends them one at a time. A fatal signal cannot use that path, so its handler writes the signal
 * number to a marker file, and the next start queues it as an ordinary event. Start-up therefore
 * binds the client before it looks for a marker, and closing unbinds it before the queue is
 * flushed.
 */
#include "host/crash_reporting.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/json_writer.h"
#include "base/log.h"
#include "config.h"
#include "desktop/packaging.h"
#include "transport/tls_config.h"

namespace vorna::host {

namespace {

// Built on the capturing thread and moved through the queue to the worker, so no two threads hold
// the same event at once.
struct CrashEvent {
    std::string event_id;
    std::string timestamp;
    std::string message;
    std::string fingerprint;
    std::string distribution;  // filled just before sending
};

// Expects the distribution to be filled in already. The fingerprint goes out as an array with a
// single element, while the release is computed at this point and not stored in the event.
std::string event_json(const CrashEvent& event) {
    api::JsonWriter out;
    out.begin_object();
    out.key("event_id");
    out.string(event.event_id);
    out.key("timestamp");
    out.string(event.timestamp);
    out.key("level");
    out.string("error");
    out.key("message");
    out.string(event.message);
    out.key("fingerprint");
    out.begin_array();
    out.string(event.fingerprint);
    out.end_array();
    out.key("release");
    out.string(crash_release());
    out.key("environment");
    out.string("production");
    out.key("distribution");
    out.string(event.distribution);
    out.end_object();
    return std::move(out).take();
}

// Drops the hyphens of a random UUID: 36 characters with four hyphens become 32 hexadecimal
// digits.
std::string new_event_id() {
    gchar* uuid = g_uuid_string_random();
    std::string id;
    for (const char* c = uuid; *c != '\0'; ++c) {
        if (*c != '-') id += *c;
    }
    g_free(uuid);
    return id;
}

std::string now_rfc3339() {
    GDateTime* now = g_date_time_new_now_utc();
    gchar* text = g_date_time_format_iso8601(now);
    // Formatting can return null, and building a std::string from null is undefined, so the
    // timestamp becomes empty instead.
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_date_time_unref(now);
    return out;
}

// The collector address without its user part, and the key it carried.
struct Collector {
    std::string url;
    std::string key;
};

std::optional<Collector> parse_collector(const std::string& address) {
    CURLU* parsed = curl_url();
    std::optional<Collector> collector;
    if (curl_url_set(parsed, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* user = nullptr;
        char* url = nullptr;
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
        if (curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK && user != nullptr) {
            // The user has been copied out above, so it can now be cleared. Reading the whole URL
            // afterwards gives an address without credentials, and a password, if there was one,
            // is dropped too.
            curl_url_set(parsed, CURLUPART_USER, nullptr, 0);
            curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
        }
        // The key travels with every report: only over https.
        if (scheme != nullptr && std::string_view(scheme) == "https" &&
            curl_url_get(parsed, CURLUPART_URL, &url, 0) == CURLUE_OK) {
            // The strings belong to libcurl and are freed just below, so the collector takes its
            // own copies first.
            collector = Collector{url, user != nullptr ? user : ""};
        }
        curl_free(scheme);
        curl_free(user);
        curl_free(url);
    }
    curl_url_cleanup(parsed);
    return collector;
}

// --- the fatal-signal marker -------------------------------------------------

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Written once at start-up, read only by the handler: no allocation there.
std::array<char, 4096> g_marker_path{};
// Lets disarming run once per arming: a repeated call, or one without a previous arming, leaves
// the signal dispositions alone.
std::atomic<bool> g_handlers_armed{false};

// Runs on whatever thread took the signal, with the heap and locks in an unknown state. It
// therefore formats the number by hand on the stack and reads the path from a fixed buffer.
void on_fatal_signal(int signal_number) {
    // Only async-signal-safe calls from here on.
    const int saved_errno = errno;
    // Truncating replaces an older marker, so the file describes the latest signal. If the open
    // fails, for instance because the directory is gone, the marker is skipped and the process
    // still ends below.
    const int fd = ::open(g_marker_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char text[16];
        int length = 0;
        unsigned value = static_cast<unsigned>(signal_number);
        char digits[10];
        int count = 0;
        // Digits come out lowest first and are copied back in reverse: 15 gives '5', '1' and then
        // "15". The do-while writes a digit even for zero. Ten digits and the newline take 11 of
        // the 16 bytes.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 10);
        while (count > 0) text[length++] = digits[--count];
        text[length++] = '\n';
        ssize_t ignored = ::write(fd, text, static_cast<size_t>(length));
        (void)ignored;
        ::close(fd);
    }
    errno = saved_errno;
    // SA_RESETHAND put the default action back: end the way the signal meant.
    ::raise(signal_number);
}

void arm_signal_handlers(const std::string& marker_path) {
    // The path must fit together with its terminator, so 4095 characters is the longest accepted.
    // An empty or longer path leaves the handlers uninstalled.
    if (marker_path.empty() || marker_path.size() >= g_marker_path.size()) return;
    // The path has to be in place before the first sigaction below, since a signal may arrive as
    // soon as a handler is installed.
    std::memcpy(g_marker_path.data(), marker_path.c_str(), marker_path.size() + 1);
    // A stack overflow leaves no stack for the handler: give it its own.
    static std::vector<char> alternate_stack(std::max<std::size_t>(SIGSTKSZ, 65536));
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER keeps the signal unblocked inside the handler, so the final raise takes effect at
    // once with the default action that SA_RESETHAND restored. SA_ONSTACK is what selects the
    // alternate stack.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    for (const int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
    g_handlers_armed = true;
}

void disarm_signal_handlers() {
    if (!g_handlers_armed.exchange(false)) return;
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
}

// Reads the marker and removes it, so one crash is not reported again at each later start. A
// missing or unreadable file gives nothing, while contents that do not begin with a number give 0.
std::optional<int> take_marker(const std::string& marker_path) {
    if (marker_path.empty()) return std::nullopt;
    gchar* contents = nullptr;
    if (!g_file_get_contents(marker_path.c_str(), &contents, nullptr, nullptr)) return std::nullopt;
    const int signal_number = std::atoi(contents);
    g_free(contents);
    g_unlink(marker_path.c_str());
    return signal_number;
}

}  // namespace

// --- the client --------------------------------------------------------------

class CrashReporter {
  public:
    // The multi handle is created before the thread starts, because the worker uses it without
    // taking the lock.
    CrashReporter(Collector collector, transport::TlsClientConfig tls, CrashReportingOptions options)
        : collector_(std::move(collector)),
          tls_(std::move(tls)),
          options_(std::move(options)),
          distribution_(crash_distribution()) {
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~CrashReporter() { close(); }

    // Never waits for the network. The event being sent has already left the queue, so a limit of
    // 32 allows 32 waiting besides the one in flight; the next is dropped. Once closing has begun,
    // new events are refused.
    void enqueue(CrashEvent event) {
        std::lock_guard lock(mutex_);
        if (closing_ || queue_.size() >= options_.queue_limit) return;
        queue_.push_back(std::move(event));
        wake_.notify_all();
    }

    // Closes in two stages. First new events are refused while the worker drains the queue within
    // the time-out, then closed_ tells the worker to leave. The destructor calls this too, and a
    // call after closing has finished returns at once.
    void close() {
        {
            std::unique_lock lock(mutex_);
            if (closed_) return;
            closing_ = true;
            wake_.notify_all();
            // An empty queue is not enough: the last event leaves it before its transfer starts,
            // so sending_ must be false as well.
            const bool flushed =
                idle_.wait_for(lock, options_.close_timeout, [this] { return queue_.empty() && !sending_; });
            if (!flushed) {
                // Makes the transfer loop give up at its next check. Without it the join below
                // could wait for the 30-second transfer limit instead of the close time-out.
                abandon_ = true;
                queue_.clear();
            }
            closed_ = true;
            wake_.notify_all();
        }
        // Interrupts a poll that would otherwise sleep for up to a second before seeing abandon_.
        // The multi handle is cleaned up after the join, since the worker may use it until then.
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

  private:
    void run() {
        while (true) {
            CrashEvent event;
            {
                std::unique_lock lock(mutex_);
                // Waits on closed_ and not closing_, so the worker keeps taking queued events
                // during the flush.
                wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
                if (closed_ && (queue_.empty() || abandon_)) return;
                event = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the pop, so close() cannot see an empty queue and an
                // idle worker between the two steps.
                sending_ = true;
            }
            // What the collector files the event under is decided here, in
            // one place, for every event.
            event.distribution = distribution_;
            send(event_json(event));
            {
                std::lock_guard lock(mutex_);
                sending_ = false;
                idle_.notify_all();
            }
        }
    }

    // Sends one event and blocks the worker until it is done, fails or is abandoned. A failed
    // report is logged at debug level and not retried. The multi interface is used for a single
    // transfer because its poll can be woken from another thread.
    void send(const std::string& body) {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return;
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        std::string key_header;
        if (!collector_.key.empty()) {
            key_header = "x-vorna-crash-key: " + collector_.key;
            headers = curl_slist_append(headers, key_header.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_URL, collector_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer and does not copy the data, so the body must outlive the
        // transfer. The caller's temporary lives until send() returns.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
        // Keeps libcurl from using signals for its time-outs, which is needed in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Discards the response body. Returning the full size tells libcurl that everything was
        // consumed; a smaller number would fail the transfer. The plus sign turns the lambda into
        // a plain function pointer, as the variadic call requires.
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        transport::apply_tls_config(easy, tls_);

        curl_multi_add_handle(multi_, easy);
        CURLcode result = CURLE_OK;
        bool done = false;
        while (!done) {
            {
                std::lock_guard lock(mutex_);
                // Leaves with done still false, which is how the code below tells an abandoned
                // report from a finished one.
                if (abandon_) break;
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    // The result is copied out here because the message is no longer valid once
                    // the handle is removed.
                    result = message->data.result;
                    done = true;
                }
            }
            if (!done) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        long status = 0;
        // An HTTP error such as 403 still counts as CURLE_OK, so the status is read separately,
        // before the handle that holds it is destroyed.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (!done) {
            log_debug("a crash report was abandoned at exit");
        } else if (result != CURLE_OK) {
            log_debug(std::string("a crash report was not sent (") + curl_easy_strerror(result) + ")");
        } else if (status < 200 || status > 299) {
            log_debug("the crash-report collector refused a report (status " + std::to_string(status) + ")");
        }
    }

    Collector collector_;
    transport::TlsClientConfig tls_;
    CrashReportingOptions options_;
    std::string distribution_;
    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<CrashEvent> queue_;
    bool sending_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool abandon_ = false;
    std::thread thread_;
};

namespace {

std::mutex g_client_mutex;
std::shared_ptr<CrashReporter> g_client;

}  // namespace

// FLATPAK_ID is tested first and wins when both variables are set.
std::string crash_distribution() {
    if (desktop::env_var_nonempty("FLATPAK_ID")) return "Flatpak";
    if (desktop::env_var_nonempty("APPIMAGE")) return "AppImage";
    return "source";
}

std::string crash_release() {
    return std::string(VORNA_APP_ID) + "@" + VORNA_VERSION;
}

CrashReportingOptions default_crash_reporting_options() {
    CrashReportingOptions options;
    options.collector_url = VORNA_CRASH_REPORT_URL;
    options.marker_path = std::string(g_get_user_state_dir()) + "/vorna/crash-marker";
    return options;
}

CrashReportingHandle::CrashReportingHandle(std::shared_ptr<CrashReporter> reporter)
    : reporter_(std::move(reporter)) {}

CrashReportingHandle::~CrashReportingHandle() {
    close();
}

bool CrashReportingHandle::enabled() const {
    return reporter_ != nullptr;
}

// Unbinds first, so new captures find no client while the flush waits. A capture that already
// holds the reporter keeps it alive, and its event is refused by the queue. Afterwards enabled()
// is false and another call does nothing.
void CrashReportingHandle::close() {
    if (reporter_ == nullptr) return;
    {
        std::lock_guard lock(g_client_mutex);
        // A later initialisation may have bound another reporter, which must stay bound.
        if (g_client == reporter_) g_client.reset();
    }
    disarm_signal_handlers();
    reporter_->close();
    reporter_.reset();
}

std::unique_ptr<CrashReportingHandle> crash_reporting_init() {
    return crash_reporting_init(default_crash_reporting_options());
}

// Returns a handle in every case; when reporting is off it holds no reporter, so callers can use
// enabled() and close() without testing the pointer.
std::unique_ptr<CrashReportingHandle> crash_reporting_init(const CrashReportingOptions& options) {
    if (options.collector_url.empty()) {
        return std::make_unique<CrashReportingHandle>(nullptr);
    }
    std::optional<Collector> collector = parse_collector(options.collector_url);
    if (!collector) {
        log_warning("the crash-report address is not a usable https address; crash reports are off");
        return std::make_unique<CrashReportingHandle>(nullptr);
    }
    auto tls = transport::tls_client_config();
    if (!tls) {
        log_debug("crash reports are off (" + tls.error() + ")");
        return std::make_unique<CrashReportingHandle>(nullptr);
    }
    auto reporter = std::make_shared<CrashReporter>(std::move(*collector), std::move(*tls), options);
    {
        std::lock_guard lock(g_client_mutex);
        g_client = reporter;
    }
    if (!options.marker_path.empty()) {
        // Taken before the handlers are armed, so a new signal cannot overwrite the old marker
        // unread. The event carries the time of this start, not of the crash. Signal 11 gives the
        // detail "signal 11 (SIGSEGV)"; a number without a known name is reported alone.
        if (const std::optional<int> signal_number = take_marker(options.marker_path)) {
            const char* name = sigabbrev_np(*signal_number);
            capture_crash_message("the program ended on a fatal signal",
                                  "signal " + std::to_string(*signal_number) +
                                      (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()));
        }
        gchar* directory = g_path_get_dirname(options.marker_path.c_str());
        // Done now because the handler's open creates the file but not its directory.
        g_mkdir_with_parents(directory, 0700);
        g_free(directory);
        arm_signal_handlers(options.marker_path);
    }
    return std::make_unique<CrashReportingHandle>(std::move(reporter));
}

void capture_crash_message(std::string_view kind, std::string_view detail) {
    std::shared_ptr<CrashReporter> client;
    {
        std::lock_guard lock(g_client_mutex);
        // Copying the pointer keeps the reporter alive after the lock is released, even if the
        // handle is closed meanwhile.
        client = g_client;
    }
    if (client == nullptr) return;
    CrashEvent event;
    event.event_id = new_event_id();
    event.timestamp = now_rfc3339();
    event.message = std::string(kind) + ": " + std::string(detail);
    // Leaves the detail out, so events of one kind share a fingerprint whatever their details.
    event.fingerprint = std::string(kind);
    client->enqueue(std::move(event));
}

}  // namespace vorna::host
