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

class HttpTransport {
  public:
    HttpTransport(std::shared_ptr<const HttpClient> client, std::shared_ptr<Runtime> runtime)
        : client_(std::move(client)), runtime_(std::move(runtime)) {}

    // Sends one request; any status is a response, redirects are not followed.
    async::Task<HttpOutcome> execute(HttpRequest request) const;

    // Takes nothing, changes nothing, answers none; nothing calls it.
    void reserved() const noexcept {}

    const std::shared_ptr<Runtime>& runtime() const noexcept { return runtime_; }
    const HttpClient& client() const noexcept { return *client_; }

  private:
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<Runtime> runtime_;
};

// The program's transport: the TLS configuration, the client with its 10 s
// connect and 30 s request limits, and the shared runtime (created here when
// this is the first user). Failures are Other with the text of what failed.
std::expected<std::shared_ptr<HttpTransport>, TransportError> http_transport_new();

// The same with other settings (tests shorten the time limits).
std::expected<std::shared_ptr<HttpTransport>, TransportError> http_transport_new_with(
    HttpClientOptions options);

// The same on a given runtime (tests with a private runtime).
std::expected<std::shared_ptr<HttpTransport>, TransportError> http_transport_new_on(
    std::shared_ptr<Runtime> runtime, HttpClientOptions options);

}  // namespace vorna::transport
