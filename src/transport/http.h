#pragma once

// HttpTransport: the process's HTTP client on the shared runtime.
//
// execute() returns a lazy task: nothing is sent until it is first awaited,
// the exchange runs on the runtime's loop thread, and the awaiting task
// resumes on its own main context. Destroying the task before it finishes
// abandons the exchange (the transfer is removed, its connection closed) and
// nothing is delivered.

#include <expected>
#include <memory>
#include <optional>

#include "async/task.h"
#include "transport/http_exchange.h"
#include "transport/http_types.h"
#include "transport/runtime.h"
#include "transport/transport_error.h"

namespace vorna::transport {

// What code above the transport sees of HTTP: one operation. Tests stand a
// fake in its place.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // Sends one request; any status is a response, redirects are not followed.
    // Lazy; dropping the task abandons the exchange.
    virtual async::Task<HttpOutcome> execute(HttpRequest request) = 0;
};

// The program's HTTP client over libcurl on a transport runtime.
class CurlHttpTransport final : public HttpTransport {
  public:
    CurlHttpTransport(std::shared_ptr<const HttpClient> client, std::shared_ptr<Runtime> runtime)
        : client_(std::move(client)), runtime_(std::move(runtime)) {}

    async::Task<HttpOutcome> execute(HttpRequest request) override;

    const std::shared_ptr<Runtime>& runtime() const noexcept { return runtime_; }
    const HttpClient& client() const noexcept { return *client_; }

  private:
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<Runtime> runtime_;
};

// The program's transport on the given runtime: the TLS configuration and the
// client with its time limits (by default 10 s to connect, 30 s in all).
// Failures are Other with the text of what failed.
std::expected<std::shared_ptr<CurlHttpTransport>, TransportError> http_transport_new(
    std::shared_ptr<Runtime> runtime, HttpClientOptions options = {});

}  // namespace vorna::transport
