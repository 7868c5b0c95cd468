/*
 * Runs the service double as a child process and steers it over HTTP. start() spawns it, reads one
 * JSON line with its addresses and keeps its stdin open, since closing that pipe is how stop()
 * ends it. Nearly every other method builds a JSON body or a query, sends it through expect_ok()
 * and control(), and decodes the reply with simdjson; a failed call becomes a test failure plus an
 * empty or zero result. The gtest fixture shares one double per suite and resets it before each
 * test.
 */
#include "service_double.h"

#include <curl/curl.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <format>
#include <mutex>
#include <thread>

#include "python_server.h"

namespace vorna::test {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies.
std::string env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded, whatever the locale, which suits HTTP header names.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    // curl may deliver a body in several pieces, so each is appended. Returning anything but the
    // full size would make curl abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// `root` points into memory owned by `parser`, so the two are kept together and strings must be
// copied out before this object goes away or parses again.
struct Parsed {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    bool ok = false;
};

bool parse(Parsed& parsed, const std::string& text) {
    parsed.ok = parsed.parser.parse(text).get(parsed.root) == simdjson::SUCCESS;
    return parsed.ok;
}

// The double's record lists are JSON arrays of objects; `convert` turns one
// object into the fixture's record.
template <typename Record, typename Convert>
std::vector<Record> parse_records(const std::string& body, Convert convert) {
    std::vector<Record> out;
    Parsed reply;
    simdjson::dom::array array;
    // An unreadable body and one that is not an array both give an empty list, the same as no
    // records. After a failed request expect_ok() has already reported the failure.
    if (!parse(reply, body) || reply.root.get_array().get(array) != simdjson::SUCCESS) {
        return out;
    }
    for (auto item : array) {
        out.push_back(convert(item));
    }
    return out;
}

std::string record_path(std::string_view what, std::size_t since, std::size_t min,
                        std::chrono::milliseconds timeout) {
    // For example, "frames", 3, 1 and 500 ms give "/frames?since=3&min=1&timeout_ms=500".
    return std::format("/{}?since={}&min={}&timeout_ms={}", what, since, min, timeout.count());
}

std::string string_member(simdjson::dom::element object, std::string_view key) {
    std::string_view value;
    // A missing key, a value of another type and a non-object all end up as an error here, so the
    // caller gets an empty string and cannot tell these cases apart.
    if (object[key].get_string().get(value) == simdjson::SUCCESS) {
        return std::string(value);
    }
    return {};
}

// Unlike string_member, this keeps "absent or not an integer" apart from a real 0.
std::optional<std::int64_t> int_member(simdjson::dom::element object, std::string_view key) {
    std::int64_t value = 0;
    if (object[key].get_int64().get(value) == simdjson::SUCCESS) {
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and fall into the control character branch below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += std::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first match wins when a header was sent more than once; read `headers` directly to see
    // the repeats.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<ServiceDouble>, std::string> ServiceDouble::start(Options options) {
    static std::once_flag curl_once;
    // The global curl setup must happen once per process before any handle is made, however many
    // doubles are started.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<ServiceDouble> self(new ServiceDouble());
    const std::string python = env_or("VORNA_TEST_PYTHON", VORNA_TEST_PYTHON);
    const std::string script = env_or("VORNA_SERVICE_DOUBLE", VORNA_SERVICE_DOUBLE_SCRIPT);
    std::vector<std::string> args = {python, script, "--exit-on-stdin-eof"};
    if (options.tls) {
        auto ca = ThrowawayCa::create();
        if (!ca) {
            return std::unexpected(ca.error());
        }
        // The CA object is held by the double so that it lasts as long as the process that was
        // given its file paths.
        self->ca_.emplace(std::move(*ca));
        args.insert(args.end(), {"--cert", self->ca_->server_certificate(), "--key", self->ca_->server_key(),
                                 "--ca", self->ca_->ca_certificate()});
    } else {
        args.emplace_back("--no-tls");
    }
    // The first line on stdout says where the double listens; the double
    // exits when its stdin closes, so the pipe is kept until stop().
    auto started = start_child_reading_first_line(std::move(args), true, options.start_timeout);
    if (!started) {
        return std::unexpected(std::format("the service double did not start ({})", started.error()));
    }
    auto& [child, line] = *started;
    close(child.stdout_fd);
    // From here on the double owns the process and the pipe, so the early return below also stops
    // the child, through the destructor of `self`.
    self->pid_ = child.pid;
    self->stdin_fd_ = child.stdin_fd;
    Parsed ready;
    if (!parse(ready, line)) {
        return std::unexpected(std::format("the service double did not start (said '{}')", line));
    }
    // Missing members do not fail the start: strings stay empty and the port becomes 0.
    self->api_base_ = string_member(ready.root, "base_url");
    self->api_version_ = string_member(ready.root, "api_version");
    self->control_base_ = string_member(ready.root, "control_url") + "/control";
    self->ca_file_ = string_member(ready.root, "ca_file");
    self->port_ = static_cast<std::uint16_t>(int_member(ready.root, "port").value_or(0));
    return self;
}

ServiceDouble::~ServiceDouble() {
    stop();
}

// Can be called repeatedly: the descriptor and the pid are set to -1 once handled, so a later
// call, such as the destructor's, finds nothing to do.
void ServiceDouble::stop() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);  // the double exits when its stdin closes
        stdin_fd_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        bool exited = false;
        // Up to 200 checks 25 ms apart give the double about 5 seconds to leave by itself before
        // it is killed.
        for (int i = 0; i < 200 && !exited; ++i) {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!exited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        if (!exited) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends, and it reaps the child.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

std::string ServiceDouble::api_url(std::string_view path) const {
    // `path` needs its own leading slash, as none is added between the version and it.
    return std::format("{}/{}{}", api_base_, api_version_, path);
}

std::string ServiceDouble::channel_url() const {
    std::string base = api_base_;
    if (base.starts_with("https://")) {
        // Only the scheme is swapped: the 5 characters of "https" become "wss", and below the 4 of
        // "http" become "ws". Host and port stay as they are.
        base.replace(0, 5, "wss");
    } else if (base.starts_with("http://")) {
        base.replace(0, 4, "ws");
    }
    return base + "/client/websocket?vsn=2.0.0";
}

// Changes the environment of the whole process and overwrites earlier values. setenv is not safe
// while other threads read the environment, so call this before the code under test starts any.
void ServiceDouble::trust_in_this_process() const {
    if (!ca_file_.empty()) {
        setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    }
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

// Makes one blocking request with a fresh handle. An error means that no complete answer came; an
// HTTP error status still counts as a reply, and judging it is left to the caller.
std::expected<ControlReply, std::string> ServiceDouble::control(std::string_view method,
                                                                std::string_view path,
                                                                std::string_view json_body) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return std::unexpected("no curl handle");
    }
    const std::string url = control_base_ + std::string(path);
    const std::string verb(method);
    // These copies give curl terminated strings, and `body` must live until the transfer ends
    // because CURLOPT_POSTFIELDS does not copy it.
    const std::string body(json_body);
    ControlReply reply;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // The asterisk matches every host, so proxy variables in the test environment cannot divert
    // control calls.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // This also caps the waiting calls: requests() and frames() need a `timeout` under 60 seconds,
    // or curl gives up before the double answers.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    if (!body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    // The list may be freed only after the transfer, since curl uses it without copying.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) {
        return std::unexpected(std::format("control {} {} failed ({})", verb, path, curl_easy_strerror(rc)));
    }
    return reply;
}

// Turns transport errors and statuses from 300 up into non-fatal gtest failures, so the test is
// marked failed but carries on with an empty string. Callers must cope with that empty result.
std::string ServiceDouble::expect_ok(std::string_view method, std::string_view path, std::string_view body) {
    auto reply = control(method, path, body);
    if (!reply) {
        ADD_FAILURE() << reply.error();
        return {};
    }
    if (reply->status >= 300) {
        ADD_FAILURE() << "control " << method << " " << path << " answered " << reply->status << ": "
                      << reply->body;
        return {};
    }
    return std::move(reply->body);
}

void ServiceDouble::reset() {
    expect_ok("POST", "/reset", "{}");
}

void ServiceDouble::configure(std::string_view json_object) {
    expect_ok("POST", "/config", json_object);
}

std::string ServiceDouble::issue_token() {
    Parsed reply;
    // An empty string is not valid JSON, so a failed request ends here too and gives an empty
    // token.
    if (!parse(reply, expect_ok("POST", "/tokens", "{}"))) {
        return {};
    }
    return string_member(reply.root, "token");
}

namespace {
std::string user_code_body(std::string_view user_code) {
    // Without a code the body is an empty object. With "ABCD" it is {"user_code":"ABCD"}; the
    // doubled braces are how std::format writes single ones.
    return user_code.empty() ? std::string("{}") : std::format("{{\"user_code\":{}}}", json_quote(user_code));
}
}  // namespace

bool ServiceDouble::approve_device(std::string_view user_code) {
    // Success is read from the body: expect_ok() returns an empty string on failure, so the double
    // has to answer with some text for this to be true.
    return !expect_ok("POST", "/device/approve", user_code_body(user_code)).empty();
}

bool ServiceDouble::deny_device(std::string_view user_code) {
    return !expect_ok("POST", "/device/deny", user_code_body(user_code)).empty();
}

bool ServiceDouble::expire_device(std::string_view user_code) {
    return !expect_ok("POST", "/device/expire", user_code_body(user_code)).empty();
}

std::vector<std::int64_t> ServiceDouble::seed_notifications(int count, bool push) {
    Parsed reply;
    std::vector<std::int64_t> ids;
    const std::string body = std::format(R"({{"count":{},"push":{}}})", count, push ? "true" : "false");
    if (!parse(reply, expect_ok("POST", "/notifications", body))) {
        return ids;
    }
    simdjson::dom::array array;
    // Ids keep the order of the reply. Entries that are not integers are skipped, so compare the
    // size with `count` where it matters.
    if (reply.root["ids"].get_array().get(array) == simdjson::SUCCESS) {
        for (auto id : array) {
            std::int64_t value = 0;
            if (id.get_int64().get(value) == simdjson::SUCCESS) {
                ids.push_back(value);
            }
        }
    }
    return ids;
}

void ServiceDouble::set_account(std::string_view account_json, bool push) {
    // `account_json` is sent as it stands and must already be valid JSON; `push` travels in the
    // query instead.
    expect_ok("POST", push ? "/account?push=1" : "/account", account_json);
}

void ServiceDouble::new_epoch() {
    expect_ok("POST", "/epoch", "{}");
}

void ServiceDouble::add_fault(const Fault& fault) {
    // The object is left open here; each optional member below adds itself with a leading comma,
    // and the closing brace comes last. Unset members are left out rather than sent as null.
    std::string body = std::format(R"({{"method":{},"path":{},"count":{},"action":{},"delay_ms":{})",
                                   json_quote(fault.method), json_quote(fault.path), fault.count,
                                   json_quote(fault.action), fault.delay_ms);
    if (fault.status) {
        body += std::format(R"(,"status":{})", *fault.status);
    }
    if (fault.retry_after) {
        body += std::format(R"(,"retry_after":{})", json_quote(*fault.retry_after));
    }
    if (fault.code) {
        body += std::format(R"(,"code":{})", json_quote(*fault.code));
    }
    if (fault.body) {
        // The fault body is sent as a JSON string, so it may hold any text, including JSON that is
        // broken on purpose.
        body += std::format(R"(,"body":{})", json_quote(*fault.body));
    }
    if (fault.content_type) {
        body += std::format(R"(,"content_type":{})", json_quote(*fault.content_type));
    }
    body += "}";
    expect_ok("POST", "/faults", body);
}

void ServiceDouble::clear_faults() {
    // The empty body makes control() skip the POST fields, so the DELETE goes out without one.
    expect_ok("DELETE", "/faults", {});
}

namespace {
int count_member(const std::string& text, std::string_view key) {
    Parsed reply;
    if (!parse(reply, text)) {
        return 0;
    }
    // A failed call, a missing key and a real count of 0 all give 0; only the failed call is also
    // recorded as a test failure.
    return static_cast<int>(int_member(reply.root, key).value_or(0));
}
}  // namespace

int ServiceDouble::release_held() {
    return count_member(expect_ok("POST", "/release", "{}"), "released");
}

int ServiceDouble::push(std::string_view topic, std::string_view event, std::string_view payload_json,
                        bool force) {
    return count_member(
        expect_ok("POST", "/push",
                  std::format(R"({{"topic":{},"event":{},"payload":{},"force":{}}})", json_quote(topic),
                              json_quote(event), payload_json, force ? "true" : "false")),
        "sent");
}

int ServiceDouble::push_raw(std::string_view text) {
    // Here the whole text is quoted, so it need not be valid JSON itself.
    return count_member(expect_ok("POST", "/push", std::format(R"({{"raw":{}}})", json_quote(text))), "sent");
}

std::int64_t ServiceDouble::alert(std::string_view notification_json) {
    const std::string body = std::format(R"({{"notification":{}}})", notification_json);
    return count_member(expect_ok("POST", "/alert", body), "id");
}

int ServiceDouble::close_connections(int code, std::string_view reason) {
    return count_member(
        expect_ok("POST", "/socket",
                  std::format(R"({{"action":"close","code":{},"reason":{}}})", code, json_quote(reason))),
        "affected");
}

int ServiceDouble::close_connections_without_code() {
    return count_member(expect_ok("POST", "/socket", R"({"action":"close_no_code"})"), "affected");
}

int ServiceDouble::drop_connections() {
    return count_member(expect_ok("POST", "/socket", R"({"action":"drop"})"), "affected");
}

std::vector<RecordedRequest> ServiceDouble::requests(std::size_t since, std::size_t min,
                                                     std::chrono::milliseconds timeout) {
    // `since`, `min` and `timeout` are passed on for the double to apply; nothing is filtered or
    // retried on this side. The list may therefore hold fewer than `min` records, and tests should
    // check its size before indexing.
    return parse_records<RecordedRequest>(
        expect_ok("GET", record_path("requests", since, min, timeout), {}), [](simdjson::dom::element item) {
            RecordedRequest request;
            request.method = string_member(item, "method");
            request.path = string_member(item, "path");
            request.endpoint = string_member(item, "endpoint");
            request.query = string_member(item, "query");
            request.body = string_member(item, "body");
            request.fault = string_member(item, "fault");
            // Assigned only when the record has an integer answer; otherwise the field keeps its
            // default.
            if (auto answer = int_member(item, "answer")) {
                request.answer = static_cast<int>(*answer);
            }
            simdjson::dom::array headers;
            if (item["headers"].get_array().get(headers) == simdjson::SUCCESS) {
                // Headers come as [name, value] pairs rather than an object, which keeps their
                // order and any repeats. A pair without two strings is dropped.
                for (auto pair : headers) {
                    std::string_view name;
                    std::string_view value;
                    if (pair.at(0).get_string().get(name) == simdjson::SUCCESS &&
                        pair.at(1).get_string().get(value) == simdjson::SUCCESS) {
                        request.headers.emplace_back(std::string(name), std::string(value));
                    }
                }
            }
            return request;
        });
}

std::vector<RecordedFrame> ServiceDouble::frames(std::size_t since, std::size_t min,
                                                 std::chrono::milliseconds timeout) {
    return parse_records<RecordedFrame>(
        expect_ok("GET", record_path("frames", since, min, timeout), {}), [](simdjson::dom::element item) {
            RecordedFrame frame;
            // A frame without a connection number gets 0, while a missing close code below leaves
            // the field at its default.
            frame.connection = static_cast<int>(int_member(item, "connection").value_or(0));
            frame.kind = string_member(item, "kind");
            frame.data = string_member(item, "data");
            frame.by = string_member(item, "by");
            frame.reason = string_member(item, "reason");
            if (auto code = int_member(item, "code")) {
                frame.code = static_cast<int>(*code);
            }
            return frame;
        });
}

void ServiceDouble::clear_requests() {
    expect_ok("DELETE", "/requests", {});
}

void ServiceDouble::clear_frames() {
    expect_ok("DELETE", "/frames", {});
}

std::unique_ptr<ServiceDouble> ServiceDoubleTest::double_;

void ServiceDoubleTest::SetUpTestSuite() {
    auto started = ServiceDouble::start();
    if (!started) {
        // FAIL() returns at once, so `double_` stays null and the assertion in SetUp() then fails
        // each test instead of letting it use a null pointer.
        FAIL() << started.error();
    }
    double_ = std::move(*started);
    // Done here, before the first test body runs, so that code under test sees these variables
    // from its start.
    double_->trust_in_this_process();
}

void ServiceDoubleTest::TearDownTestSuite() {
    // This is the reset of the unique_ptr, which destroys the double and thereby stops its
    // process, not the double's own reset().
    double_.reset();
}

void ServiceDoubleTest::SetUp() {
    ASSERT_TRUE(double_) << "the service double is not running";
    // All tests of the suite share one process, so its state is reset before each of them, and the
    // token is requested only after that.
    double_->reset();
    token_ = double_->issue_token();
    // issue_token() reports failure as an empty string; stopping here keeps the test body from
    // running without a token.
    ASSERT_FALSE(token_.empty());
}

}  // namespace vorna::test
