#pragma once

// Servers on loopback shared by the HTTP tests: a throwaway CA handed over
// through SSL_CERT_FILE, an HTTPS server it vouches for, one with a
// certificate nobody vouches for, and a plain HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/block_on.h"
#include "async/task.h"
#include "python_server.h"
#include "throwaway_ca.h"
#include "transport/http.h"

namespace vorna::transport::testing {

struct Servers {
    test::ThrowawayCa ca;
    test::PythonServer trusted;
    test::PythonServer untrusted;
    test::PythonServer plain;
};

// Starts the servers once per test program and points SSL_CERT_FILE at the
// CA (before any transport reads it). Fails the calling test when something
// cannot be started.
Servers* shared_servers();

// Runs a request to its end on a private main loop.
HttpOutcome run(HttpTransport& transport, HttpRequest request,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

HttpRequest get(std::string url);

// The server's record of what it received (parsed /_stats): number of
// requests to `path` and connections accepted.
struct ServerStats {
    int requests_to_path = 0;
    int total_requests = 0;
    int connections = 0;
    int holds_closed = 0;
};
async::Task<ServerStats> fetch_stats(std::shared_ptr<HttpTransport> transport, std::string stats_url);
ServerStats stats(const std::shared_ptr<HttpTransport>& transport, const test::PythonServer& server,
                  const std::string& scheme, const std::string& path);

// The lines of an /echo answer: "method M", "path P", "header N: V", ...
struct Echo {
    std::string method;
    std::string path;
    std::vector<HttpHeader> headers;  // as the server received them
    std::string body;
    int peer_port = 0;
};
Echo parse_echo(const std::string& body);

// A header's values in a response, in order.
std::vector<std::string> header_values(const std::vector<HttpHeader>& headers, const std::string& name);

}  // namespace vorna::transport::testing
