/*
 * Turns the callback-driven curl exchange into a task that can be awaited. The transport hands its
 * runtime, client and request to a coroutine, which passes run_on_runtime a start function; that
 * function begins the exchange and returns the way to cancel it. The outcome travels back through
 * the completer.
 */
#include "transport/http.h"

#include <utility>

#include "transport/run_on_runtime.h"

namespace vorna::transport {

namespace {

// A coroutine of its own with everything taken by value, so that the task does
// not depend on the HttpTransport that made it.
async::Task<HttpOutcome> execute_request(std::shared_ptr<Runtime> runtime,
                                         std::shared_ptr<const HttpClient> client, HttpRequest request) {
    LoopStart<HttpOutcome> start = [client = std::move(client), request = std::move(request)](
                                       Runtime& loop, Completer<HttpOutcome> completer) mutable {
        // A request refused at once completes inside this call and yields null, so the cancel
        // function below stays empty: no transfer is left to remove.
        CURL* easy = start_http_exchange(loop, std::move(client), request,
                                         [completer = std::move(completer)](HttpOutcome outcome) {
                                             completer.complete(std::move(outcome));
                                         });
        std::move_only_function<void()> cancel;
        if (easy != nullptr) cancel = [&loop, easy] { cancel_http_exchange(loop, easy); };
        return cancel;
    };
    auto outcome = co_await run_on_runtime<HttpOutcome>(std::move(runtime), std::move(start));
    // Two layers of failure: this one means the run on the runtime itself failed, while an HTTP
    // failure sits inside the outcome and is returned unchanged below.
    if (!outcome)
        co_return std::unexpected(
            TransportError::other("transport task failed: " + outcome.error().description));
    co_return std::move(*outcome);
}

}  // namespace

async::Task<HttpOutcome> CurlHttpTransport::execute(HttpRequest request) {
    return execute_request(runtime_, client_, std::move(request));
}

std::expected<std::shared_ptr<CurlHttpTransport>, TransportError> http_transport_new(
    std::shared_ptr<Runtime> runtime, HttpClientOptions options) {
    // Comes first because it reads the CA file's path from the options, which are moved into the
    // client afterwards.
    auto tls = tls_client_config(options.extra_ca_file);
    if (!tls) return std::unexpected(TransportError::other(tls.error()));
    auto client = std::make_shared<const HttpClient>(HttpClient{std::move(options), std::move(*tls)});
    return std::make_shared<CurlHttpTransport>(std::move(client), std::move(runtime));
}

}  // namespace vorna::transport
