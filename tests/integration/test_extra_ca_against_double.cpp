// The extra CA file of the transports against two service doubles, each with
// a throwaway CA of its own: the file adds its CA to the anchors the
// environment gives (SSL_CERT_FILE or the system's store) and replaces none
// of them, for HTTP and for the live channel alike, and a file that cannot
// serve fails the client's creation instead of trusting less than asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/block_on.h"
#include "async/task.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "transport/ws_connection.h"

namespace {

using namespace std::chrono_literals;
using vorna::test::ServiceDouble;
using vorna::transport::HttpOutcome;
using vorna::transport::Runtime;

// Sets or unsets one environment variable for a scope. The clients read
// their anchors when they are made, and nothing else runs meanwhile.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

class ExtraCaAgainstDoubles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        for (auto* slot : {&first_, &second_}) {
            auto started = ServiceDouble::start();
            ASSERT_TRUE(started.has_value()) << started.error();
            *slot = std::move(*started);
        }
    }
    static void TearDownTestSuite() {
        first_.reset();
        second_.reset();
    }

    // A runtime of its own for every client: pooled connections, verified
    // under one client's anchors, are never handed to another's requests.
    static std::shared_ptr<Runtime> private_runtime() {
        auto runtime = Runtime::create();
        EXPECT_TRUE(runtime.has_value());
        return runtime ? std::move(*runtime) : nullptr;
    }

    // Whether an HTTPS request reaches the double: any answer (here 401,
    // for there is no bearer) means the handshake verified its certificate.
    static HttpOutcome ask(const std::shared_ptr<vorna::transport::HttpTransport>& transport,
                           const ServiceDouble& service) {
        vorna::transport::HttpRequest request;
        request.method = vorna::transport::HttpMethod::Get;
        request.url = service.api_url("/auth/session");
        auto task = [](std::shared_ptr<vorna::transport::HttpTransport> client,
                       vorna::transport::HttpRequest r) -> vorna::async::Task<HttpOutcome> {
            co_return co_await client->execute(std::move(r));
        };
        auto outcome = vorna::async::block_on(task(transport, std::move(request)), 20s);
        if (!outcome) {
            ADD_FAILURE() << "the request did not finish in time";
            return std::unexpected(vorna::transport::TransportError::cancelled());
        }
        return std::move(*outcome);
    }

    static std::unique_ptr<ServiceDouble> first_;
    static std::unique_ptr<ServiceDouble> second_;
};

std::unique_ptr<ServiceDouble> ExtraCaAgainstDoubles::first_;
std::unique_ptr<ServiceDouble> ExtraCaAgainstDoubles::second_;

TEST_F(ExtraCaAgainstDoubles, ExtraFileAddsItsCaToTheAnchorsOfTheEnvironment) {
    struct Case {
        const char* name;
        bool cert_file_names_first;  // SSL_CERT_FILE: the first double's CA, else unset (system store)
        bool extra_names_second;     // the extra file: the second double's CA, else none
        bool reaches_first;
        bool reaches_second;
    };
    const std::vector<Case> cases = {
        {"the system's store alone", false, false, false, false},
        {"SSL_CERT_FILE alone", true, false, true, false},
        {"the extra file on top of SSL_CERT_FILE", true, true, true, true},
        {"the extra file on top of the system's store", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable cert_file("SSL_CERT_FILE",
                                 c.cert_file_names_first ? std::optional(first_->ca_file()) : std::nullopt);
        ScopedVariable cert_dir("SSL_CERT_DIR", std::nullopt);
        vorna::transport::HttpClientOptions options;
        options.connect_timeout = 5s;
        options.request_timeout = 10s;
        if (c.extra_names_second) options.extra_ca_file = second_->ca_file();
        auto made = vorna::transport::http_transport_new(private_runtime(), options);
        ASSERT_TRUE(made.has_value()) << vorna::transport::transport_error_text(made.error());
        std::shared_ptr<vorna::transport::HttpTransport> transport = std::move(*made);

        for (auto [service, expected] :
             {std::pair{first_.get(), c.reaches_first}, std::pair{second_.get(), c.reaches_second}}) {
            SCOPED_TRACE(service->api_base());
            auto outcome = ask(transport, *service);
            if (expected) {
                ASSERT_TRUE(outcome.has_value()) << vorna::transport::transport_error_text(outcome.error());
                EXPECT_EQ(outcome->status, 401);
            } else {
                ASSERT_FALSE(outcome.has_value()) << "answered " << outcome->status;
                EXPECT_EQ(outcome.error().kind, vorna::transport::TransportErrorKind::Connect)
                    << vorna::transport::transport_error_text(outcome.error());
            }
        }
    }
}

// The live channel's handshake trusts the same anchors: with the extra file
// the upgrade goes through, without it the TLS handshake already fails.
TEST_F(ExtraCaAgainstDoubles, LiveChannelTrustsTheExtraFileToo) {
    ScopedVariable cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedVariable cert_dir("SSL_CERT_DIR", std::nullopt);
    const std::string token = second_->issue_token();
    for (const bool with_extra : {true, false}) {
        SCOPED_TRACE(with_extra ? "with the extra file" : "without it");
        vorna::transport::WsConnectorOptions options;
        options.connect_limit = 5s;
        options.send_limit = 5s;
        options.close_limit = 5s;
        if (with_extra) options.extra_ca_file = second_->ca_file();
        auto made = vorna::transport::websocket_connector_new(private_runtime(), options);
        ASSERT_TRUE(made.has_value()) << vorna::transport::ws_error_text(made.error());
        auto connection = (*made)->new_connection();
        auto connected = vorna::async::block_on(
            connection->connect(second_->channel_url(), {{"x-vorna-bearer", token}}), 15s);
        ASSERT_TRUE(connected.has_value()) << "the connect did not finish in time";
        if (with_extra) {
            EXPECT_TRUE(connected->has_value()) << vorna::transport::ws_error_text(connected->error());
            auto closed = vorna::async::block_on(connection->close(1000, "done"), 15s);
            EXPECT_TRUE(closed.has_value());
        } else {
            ASSERT_FALSE(connected->has_value()) << "connected without trusting the double's CA";
            EXPECT_TRUE(std::holds_alternative<vorna::transport::WsConnectFailed>(connected->error()))
                << vorna::transport::ws_error_text(connected->error());
        }
    }
}

// A file that cannot serve as anchors fails both clients with its reason.
TEST_F(ExtraCaAgainstDoubles, UnusableExtraFileFailsTheClients) {
    char directory_template[] = "/tmp/vorna-extra-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(directory_template), nullptr);
    const std::string directory = directory_template;
    const std::string missing = directory + "/missing.pem";
    const std::string not_pem = directory + "/key-only.pem";
    // A private key is PEM, but no certificate.
    std::ofstream(not_pem) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    struct Case {
        std::string file;
        std::string reason;
    };
    for (const Case& c : {Case{missing, "the extra CA file " + missing + " cannot be read"},
                          Case{not_pem, "the extra CA file " + not_pem + " holds no certificate"},
                          Case{directory, "the extra CA file " + directory + " holds no certificate"}}) {
        SCOPED_TRACE(c.file);
        vorna::transport::HttpClientOptions http_options;
        http_options.extra_ca_file = c.file;
        auto http = vorna::transport::http_transport_new(private_runtime(), http_options);
        ASSERT_FALSE(http.has_value());
        EXPECT_EQ(vorna::transport::transport_error_text(http.error()), "transport error: " + c.reason);

        vorna::transport::WsConnectorOptions ws_options;
        ws_options.extra_ca_file = c.file;
        auto websocket = vorna::transport::websocket_connector_new(private_runtime(), ws_options);
        ASSERT_FALSE(websocket.has_value());
        EXPECT_EQ(vorna::transport::ws_error_text(websocket.error()), "websocket error: " + c.reason);
    }
    ::unlink(not_pem.c_str());
    ::rmdir(directory.c_str());
}

}  // namespace
