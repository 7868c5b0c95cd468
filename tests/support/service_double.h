#pragma once

// Starts, scripts and stops the service double (tests/service/vorna_double.py)
// for C++ tests. The double is a separate process on loopback: an HTTPS API and
// live channel on one port, a plain-HTTP control interface on another. See
// tests/service/README.md for what can be scripted.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "throwaway_ca.h"

namespace vorna::test {

// One request as the double received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                          // as sent, with the version prefix ("/2/sync")
    std::string endpoint;                                      // without it ("/sync")
    std::string query;                                         // raw, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::optional<int> answer;  // the status it answered, none when it never did
    std::string fault;          // the scripted fault it met, if any

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// One event of a live connection: "open", "text" (a frame the client sent),
// "binary", "sent" (a frame the double sent), "error" or "close".
struct RecordedFrame {
    int connection = 0;
    std::string kind;
    std::string data;
    // For "close": who ended it ("client", "server" or "lost"), the code and reason.
    std::string by;
    std::optional<int> code;
    std::string reason;
};

// A scripted failure of the next `count` requests matching method and path
// (a glob over the path without the version prefix, "/sync" or "/notifications/*").
// Made with answer() or act() and refined with the with_* setters:
//   Fault::answer("/sync", 429).with_retry_after("120")
//   Fault::act("/notifications/mark-read", "drop").with_method("POST").with_count(-1)
struct Fault {
    std::string method = "*";
    std::string path = "*";
    int count = 1;  // negative: every matching request
    // "status": answer `status` with a problem document (or `body` verbatim);
    // "malformed": answer 200 with a body that is not the endpoint's record;
    // "delay": wait `delay_ms`, then answer normally;
    // "hold": wait until release_held(), then answer normally;
    // "drop": close the connection without an answer;
    // "silent": accept the request and never answer it.
    std::string action = "status";
    std::optional<int> status;  // "status": 500 when not given; "malformed": 200
    std::optional<std::string> retry_after;
    std::optional<std::string> code;  // the problem code, else one fitting the status
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    int delay_ms = 0;

    static Fault answer(std::string path, int status) {
        Fault fault;
        fault.path = std::move(path);
        fault.status = status;
        return fault;
    }
    static Fault act(std::string path, std::string action) {
        Fault fault;
        fault.path = std::move(path);
        fault.action = std::move(action);
        return fault;
    }
    Fault with_method(std::string value) && {
        method = std::move(value);
        return std::move(*this);
    }
    Fault with_count(int value) && {
        count = value;
        return std::move(*this);
    }
    Fault with_retry_after(std::string value) && {
        retry_after = std::move(value);
        return std::move(*this);
    }
    Fault with_code(std::string value) && {
        code = std::move(value);
        return std::move(*this);
    }
    Fault with_body(std::string value) && {
        body = std::move(value);
        return std::move(*this);
    }
    Fault with_content_type(std::string value) && {
        content_type = std::move(value);
        return std::move(*this);
    }
    Fault with_delay_ms(int value) && {
        delay_ms = value;
        return std::move(*this);
    }
};

struct ControlReply {
    long status = 0;
    std::string body;
};

class ServiceDouble {
  public:
    struct Options {
        // HTTPS and WSS with a certificate from a throwaway CA made at start; else HTTP and WS.
        bool tls = true;
        std::chrono::milliseconds start_timeout{20000};
    };

    // Starts a double on free loopback ports; with TLS it makes a throwaway CA first.
    static std::expected<std::unique_ptr<ServiceDouble>, std::string> start(Options options);
    static std::expected<std::unique_ptr<ServiceDouble>, std::string> start() { return start(Options{}); }

    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;
    ~ServiceDouble();

    // "https://127.0.0.1:{port}": the API base (the API itself lives under "/2").
    const std::string& api_base() const { return api_base_; }
    const std::string& api_version() const { return api_version_; }
    // api_base + "/" + version + path.
    std::string api_url(std::string_view path) const;
    // "wss://127.0.0.1:{port}/client/websocket?vsn=2.0.0".
    std::string channel_url() const;
    // The CA certificate (PEM) that signed the server certificate; empty without TLS.
    const std::string& ca_file() const { return ca_file_; }
    std::uint16_t port() const { return port_; }

    // Sets SSL_CERT_FILE to the CA and no_proxy for loopback. Call it before any
    // TLS client of the process is made, while no other thread reads the environment.
    void trust_in_this_process() const;

    // Raw control call: method, path under "/control", JSON body.
    std::expected<ControlReply, std::string> control(std::string_view method, std::string_view path,
                                                     std::string_view json_body = {});

    // The helpers below fail the running test (ADD_FAILURE) when the control call fails.
    void reset();
    void configure(std::string_view json_object);
    std::string issue_token();
    // Approves (or denies, or expires) the newest pending grant, or the one with this user code.
    bool approve_device(std::string_view user_code = {});
    bool deny_device(std::string_view user_code = {});
    bool expire_device(std::string_view user_code = {});
    // Adds `count` generated notifications; returns their ids.
    std::vector<std::int64_t> seed_notifications(int count, bool push = false);
    void set_account(std::string_view account_json, bool push = false);
    void new_epoch();
    void add_fault(const Fault& fault);
    void clear_faults();
    int release_held();
    // Sends [join_ref, null, topic, event, payload] to connections joined on topic (all with force).
    int push(std::string_view topic, std::string_view event, std::string_view payload_json = "{}",
             bool force = false);
    // Sends a text message as it is to every live connection.
    int push_raw(std::string_view text);
    // Adds a notification and pushes it as an alert; returns its id.
    std::int64_t alert(std::string_view notification_json = "{}");
    int close_connections(int code, std::string_view reason);
    int close_connections_without_code();
    int drop_connections();

    // Everything recorded from `since` on; waits up to `timeout` for at least `min` entries in all.
    std::vector<RecordedRequest> requests(std::size_t since = 0, std::size_t min = 0,
                                          std::chrono::milliseconds timeout = {});
    std::vector<RecordedFrame> frames(std::size_t since = 0, std::size_t min = 0,
                                      std::chrono::milliseconds timeout = {});
    void clear_requests();
    void clear_frames();

  private:
    ServiceDouble() = default;
    void stop();
    std::string expect_ok(std::string_view method, std::string_view path, std::string_view body);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string api_base_;
    std::string api_version_;
    std::string control_base_;
    std::string ca_file_;
    std::uint16_t port_ = 0;
    std::optional<ThrowawayCa> ca_;
};

// JSON text of a string (quoted and escaped), for building control bodies.
std::string json_quote(std::string_view text);

// A GoogleTest fixture with one double per test suite, reset before each test,
// and a fresh bearer in `token_`.
class ServiceDoubleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static ServiceDouble& service() { return *double_; }

    std::string token_;

  private:
    static std::unique_ptr<ServiceDouble> double_;
};

}  // namespace vorna::test
