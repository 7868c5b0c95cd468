// Requests per second of HttpTransport::execute against a local keep-alive
// HTTPS server, side by side with curl's easy interface sending the same
// requests on one connection from the calling thread. The difference of the
// "per_request" counters is what the runtime hop (post to the loop thread,
// completion back to the main context) adds to each request.
//
//   build/bench/transport/bench-http

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "async/block_on.h"
#include "async/spawn.h"
#include "local_https_server.h"
#include "throwaway_ca.h"
#include "transport/http.h"
#include "transport/sleeper.h"

namespace {

using namespace std::chrono_literals;
using vorna::transport::HttpMethod;
using vorna::transport::HttpRequest;
using vorna::transport::HttpTransport;

constexpr int kBatch = 200;

struct Setup {
    vorna::test::ThrowawayCa ca;
    std::unique_ptr<vorna::bench::LocalHttpsServer> server;
    std::string url;
};

Setup* setup() {
    static std::unique_ptr<Setup> made = []() -> std::unique_ptr<Setup> {
        auto ca = vorna::test::ThrowawayCa::create();
        if (!ca) return nullptr;
        setenv("SSL_CERT_FILE", ca->ca_certificate().c_str(), 1);
        // Straight to the local server, whatever proxy the machine has.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        auto server =
            std::make_unique<vorna::bench::LocalHttpsServer>(ca->server_certificate(), ca->server_key());
        if (!server->ok()) return nullptr;
        std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/bench";
        return std::make_unique<Setup>(Setup{std::move(*ca), std::move(server), std::move(url)});
    }();
    return made.get();
}

vorna::async::Task<int> run_batch(std::shared_ptr<HttpTransport> transport, std::string url, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = url;
        auto outcome = co_await transport->execute(std::move(request));
        if (outcome && outcome->status == 200) ++ok;
    }
    co_return ok;
}

void finish(benchmark::State& state, std::int64_t requests, int connections) {
    // Connections the server accepted while this benchmark ran: 1 when the
    // keep-alive connection was reused throughout.
    state.counters["connections"] = connections;
    state.SetItemsProcessed(requests);
    // Seconds per request, printed with an SI prefix (e.g. "48.2u").
    state.counters["per_request"] = benchmark::Counter(
        static_cast<double>(requests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Execute(benchmark::State& state) {
    Setup* ready = setup();
    if (ready == nullptr) {
        state.SkipWithError("could not set up the local HTTPS server");
        return;
    }
    auto transport = vorna::transport::http_transport_new(*vorna::transport::shared_runtime());
    if (!transport) {
        state.SkipWithError("http_transport_new failed");
        return;
    }
    // Open the pooled connection before measuring.
    const int connections_before = ready->server->connections();
    (void)vorna::async::block_on(run_batch(*transport, ready->url, 1), 10s);
    std::int64_t requests = 0;
    for (auto _ : state) {
        auto done = vorna::async::block_on(run_batch(*transport, ready->url, kBatch), 60s);
        if (!done || *done != kBatch) {
            state.SkipWithError("a request failed");
            return;
        }
        requests += kBatch;
    }
    finish(state, requests, ready->server->connections() - connections_before);
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void BM_CurlEasyBaseline(benchmark::State& state) {
    Setup* ready = setup();
    if (ready == nullptr) {
        state.SkipWithError("could not set up the local HTTPS server");
        return;
    }
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, ready->url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ready->ca.ca_certificate().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const int connections_before = ready->server->connections();
    curl_easy_perform(easy);  // the connection, before measuring
    std::int64_t requests = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            long status = 0;
            if (curl_easy_perform(easy) != CURLE_OK ||
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
                state.SkipWithError("a request failed");
                curl_easy_cleanup(easy);
                return;
            }
        }
        requests += kBatch;
    }
    curl_easy_cleanup(easy);
    finish(state, requests, ready->server->connections() - connections_before);
}

vorna::async::Task<void> sleep_batch(vorna::transport::RuntimeSleeper sleeper, int count) {
    for (int i = 0; i < count; ++i) co_await sleeper.sleep(0);
}

// The bare round trip main context → loop thread → main context, without
// curl: what every transport operation pays at least once.
void BM_RuntimeRoundTrip(benchmark::State& state) {
    auto runtime = vorna::transport::shared_runtime();
    if (!runtime) {
        state.SkipWithError("no runtime");
        return;
    }
    vorna::transport::RuntimeSleeper sleeper(*runtime);
    std::int64_t trips = 0;
    for (auto _ : state) {
        (void)vorna::async::block_on(sleep_batch(sleeper, kBatch), 60s);
        trips += kBatch;
    }
    state.SetItemsProcessed(trips);
    state.counters["per_trip"] = benchmark::Counter(
        static_cast<double>(trips), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RuntimeRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlEasyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
