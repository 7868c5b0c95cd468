// The C++ side of the service double: start and stop, the control helpers and
// what they read back, checked with plain libcurl (HTTPS and WSS) so that the
// fixture is known to work independently of the client's transport.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "service_double.h"

namespace {

using namespace std::chrono_literals;
using vorna::test::ServiceDouble;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    // libcurl may deliver one body in several calls, so the data is appended. Returning anything
    // but the full byte count would make libcurl abort the transfer with a write error.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Reply {
    // The transfer result and the HTTP status are separate: a 401 still comes with CURLE_OK, while
    // a status of 0 means that no response arrived.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

Reply get(const ServiceDouble& service, std::string_view path, const std::string& bearer) {
    Reply reply;
    CURL* easy = curl_easy_init();
    const std::string url = service.api_url(path);
    const std::string auth = "authorization: Bearer " + bearer;
    // libcurl copies the header text into the list but does not copy the list itself, so the list
    // must stay allocated until the transfer is over.
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, service.ca_file().c_str());
    // The wildcard bypasses any proxy set in the environment, which could not reach this loopback
    // server.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return reply;
}

class ServiceDoubleFixture : public vorna::test::ServiceDoubleTest {};

TEST_F(ServiceDoubleFixture, ServesHttpsWithTheThrowawayCaAndRecordsRequests) {
    ASSERT_FALSE(service().ca_file().empty());
    EXPECT_TRUE(service().api_base().starts_with("https://127.0.0.1:"));
    EXPECT_TRUE(service().channel_url().starts_with("wss://127.0.0.1:"));
    EXPECT_TRUE(service().channel_url().ends_with("/client/websocket?vsn=2.0.0"));

    auto ids = service().seed_notifications(2);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    auto ok = get(service(), "/notifications/2", token_);
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("\"id\": 2"), std::string::npos) << ok.body;

    auto refused = get(service(), "/account", "wrong");
    EXPECT_EQ(refused.status, 401);

    service().add_fault(vorna::test::Fault::answer("/account", 429).with_retry_after("7"));
    // The scripted fault serves one request: the first call gets 429 and the identical second call
    // gets the normal 200.
    EXPECT_EQ(get(service(), "/account", token_).status, 429);
    EXPECT_EQ(get(service(), "/account", token_).status, 200);

    auto seen = service().requests();
    // Four entries stand for the four get() calls; seeding and scripting the fault through the
    // control helpers are not recorded.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    // The path keeps the version prefix, while the endpoint is the same path without it.
    EXPECT_EQ(seen[0].path, "/2/notifications/2");
    EXPECT_EQ(seen[0].endpoint, "/notifications/2");
    // The header was sent in lower case and is looked up capitalised, so the lookup has to ignore
    // case.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(seen[0].answer, 200);
    EXPECT_EQ(seen[2].fault, "status");
    EXPECT_EQ(seen[2].answer, 429);
    EXPECT_EQ(service().requests(3).size(), 1u);
    service().clear_requests();
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(ServiceDoubleFixture, RecordsLiveChannelFramesAndEndsConnectionsOnRequest) {
    CURL* easy = curl_easy_init();
    const std::string url = service().channel_url();
    const std::string bearer = "x-vorna-bearer: " + token_;
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, service().ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // With the value 2, curl_easy_perform completes the WebSocket upgrade and returns, leaving the
    // connection open for curl_ws_send and curl_ws_recv.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 2L);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);

    // A Phoenix version 2 message is an array of join reference, message reference, topic, event
    // and payload.
    const std::string join = R"(["1","1","sync","phx_join",{}])";
    std::size_t sent = 0;
    ASSERT_EQ(curl_ws_send(easy, join.data(), join.size(), &sent, 0, CURLWS_TEXT), CURLE_OK);

    // The join's reply, read without blocking for up to five seconds.
    auto receive = [&]() -> std::pair<std::string, int> {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            std::size_t got = 0;
            const curl_ws_frame* meta = nullptr;
            CURLcode rc = curl_ws_recv(easy, buffer, sizeof buffer, &got, &meta);
            // Nothing has arrived yet, so wait briefly instead of spinning until the deadline.
            if (rc == CURLE_AGAIN) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (rc != CURLE_OK) {
                return {text, -1};
            }
            text.append(buffer, got);
            // A frame larger than the buffer arrives in pieces; the text is complete only when no
            // bytes of the frame are left.
            if (meta->bytesleft == 0) {
                return {text, meta->flags};
            }
        }
        return {text, 0};
    };
    auto [reply, flags] = receive();
    EXPECT_EQ(reply, R"(["1","1","sync","phx_reply",{"status":"ok","response":{}}])");
    EXPECT_TRUE(flags & CURLWS_TEXT);

    EXPECT_EQ(service().push("sync", "sync"), 1);
    // The push carries the join reference "1" but a null message reference, because it answers no
    // client message.
    EXPECT_EQ(receive().first, R"(["1",null,"sync","sync",{}])");

    EXPECT_EQ(service().close_connections(4000, "bye"), 1);
    auto [closing, close_flags] = receive();
    EXPECT_TRUE(close_flags & CURLWS_CLOSE);
    ASSERT_GE(closing.size(), 2u);
    // A close frame starts with its code as two bytes in network order: 0x0F and 0xA0 give 3840 +
    // 160 = 4000. Without the unsigned casts, 0xA0 could be sign-extended and spoil the result.
    EXPECT_EQ((static_cast<unsigned char>(closing[0]) << 8) | static_cast<unsigned char>(closing[1]), 4000);
    EXPECT_EQ(closing.substr(2), "bye");

    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    auto frames = service().frames(0, 5, 5s);
    std::vector<std::string> kinds;
    for (const auto& frame : frames) {
        kinds.push_back(frame.kind);
    }
    // In order these are the connection opening, the client's join, the reply to it, the pushed
    // message and the close.
    EXPECT_EQ(kinds, (std::vector<std::string>{"open", "text", "sent", "sent", "close"}));
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].data, join);
    EXPECT_EQ(frames[4].by, "server");
    EXPECT_EQ(frames[4].code, 4000);
    EXPECT_EQ(frames[4].reason, "bye");
}

}  // namespace
