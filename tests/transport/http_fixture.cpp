/*
 * Gives tests a set of shared HTTP servers, and helpers that send requests and turn the servers'
 * plain-text replies into structs. shared_servers() starts everything on its first call and
 * changes the process environment to match, so it has to run before a client that reads those
 * variables. run() and stats() block the calling thread on a coroutine with a time limit, while
 * fetch_stats() can be awaited directly.
 */
#include "http_fixture.h"

#include <cstdlib>
#include <sstream>

namespace vorna::transport::testing {

namespace {

std::string server_script() {
    return test::source_path("tests/transport/http_test_server.py");
}

// Gives -1 when the key is absent. For "connections 3" the key is found at 0, the 11 letters and
// the space are skipped, and atoi reads 3 up to the first non-digit.
int number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key + " ");
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + key.size() + 1);
}

}  // namespace

// The initializer runs once, so after a failed start later calls return the same null pointer
// without trying again. The static keeps ownership of what is returned.
Servers* shared_servers() {
    // Destroyed at exit, which stops the servers and removes the CA's files.
    static std::unique_ptr<Servers> servers = []() -> std::unique_ptr<Servers> {
        auto ca = test::ThrowawayCa::create();
        if (!ca) {
            ADD_FAILURE() << ca.error();
            return nullptr;
        }
        auto trusted = test::PythonServer::start(
            server_script(), {"--cert", ca->server_certificate(), "--key", ca->server_key()});
        auto untrusted = test::PythonServer::start(
            server_script(), {"--cert", ca->untrusted_certificate(), "--key", ca->untrusted_key()});
        auto plain = test::PythonServer::start(server_script(), {});
        if (!trusted || !untrusted || !plain) {
            ADD_FAILURE() << "test servers: " << (trusted ? "" : trusted.error())
                          << (untrusted ? "" : untrusted.error()) << (plain ? "" : plain.error());
            return nullptr;
        }
        // The environment is touched only once all servers are up, so a failed start leaves it as
        // it was. Clearing SSL_CERT_DIR keeps a directory set outside the tests from adding its
        // own roots.
        setenv("SSL_CERT_FILE", ca->ca_certificate().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        // A proxy of the machine running the tests must not carry loopback
        // requests elsewhere; the proxy tests set their own.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        // The CA moves in with the servers because its destructor deletes the certificate files;
        // left local, they would vanish when this lambda returns, while SSL_CERT_FILE still names
        // one of them.
        return std::make_unique<Servers>(
            Servers{std::move(*ca), std::move(*trusted), std::move(*untrusted), std::move(*plain)});
    }();
    return servers.get();
}

// The outer result is empty when the limit passes, the inner one is the transport's own outcome.
// Folding the first into a TransportError lets a test check a single value.
HttpOutcome run(HttpTransport& transport, HttpRequest request, std::chrono::milliseconds limit) {
    auto result = async::block_on(transport.execute(std::move(request)), limit);
    if (!result) return std::unexpected(TransportError::other("test: block_on ran out of time"));
    return std::move(*result);
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = std::move(url);
    return request;
}

// Both parameters are taken by value, so the coroutine frame keeps them alive across the
// suspension. A failed request yields default stats, whereas a reply that lacks a key yields -1
// for that field.
async::Task<ServerStats> fetch_stats(std::shared_ptr<HttpTransport> transport, std::string stats_url) {
    auto outcome = co_await transport->execute(get(std::move(stats_url)));
    ServerStats stats;
    if (!outcome) co_return stats;
    stats.requests_to_path = number_after(outcome->body, "requests_to_path");
    stats.total_requests = number_after(outcome->body, "total_requests");
    stats.connections = number_after(outcome->body, "connections");
    stats.holds_closed = number_after(outcome->body, "holds_closed");
    co_return stats;
}

// Running out of time gives the same default stats as a failed request. The path enters the query
// unencoded, so characters special to a query must already be escaped.
ServerStats stats(const std::shared_ptr<HttpTransport>& transport, const test::PythonServer& server,
                  const std::string& scheme, const std::string& path) {
    auto result = async::block_on(fetch_stats(transport, server.url(scheme, "/_stats?path=" + path)),
                                  std::chrono::seconds(10));
    if (!result) return {};
    return *result;
}

// Lines with an unknown prefix are skipped, and repeated headers are all kept in the order they
// appear.
Echo parse_echo(const std::string& body) {
    Echo echo;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("method ", 0) == 0) {
            echo.method = line.substr(7);
        } else if (line.rfind("path ", 0) == 0) {
            echo.path = line.substr(5);
        } else if (line.rfind("header ", 0) == 0) {
            const auto colon = line.find(": ", 7);
            if (colon == std::string::npos) {
                echo.headers.emplace_back(line.substr(7), "");
            } else {
                echo.headers.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2));
            }
        } else if (line.rfind("body_hex ", 0) == 0) {
            const std::string hex = line.substr(9);
            // Each pair of digits becomes one byte, so "4869" gives "Hi". Hex lets the body carry
            // newlines and zero bytes through this line-based format; a leftover single digit is
            // ignored.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                echo.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        } else if (line.rfind("peer_port ", 0) == 0) {
            echo.peer_port = std::atoi(line.c_str() + 10);
        }
    }
    return echo;
}

// Names are compared exactly, including case. Duplicates come back in order, and no match gives an
// empty list.
std::vector<std::string> header_values(const std::vector<HttpHeader>& headers, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        if (n == name) values.push_back(v);
    }
    return values;
}

}  // namespace vorna::transport::testing
