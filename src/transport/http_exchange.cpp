#include "transport/http_exchange.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <optional>
#include <string>

#include "transport/http_headers.h"

namespace vorna::transport {

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr std::string_view kUndecodableGzip = "the gzip-encoded body could not be decoded";

// Decodes a gzip body as it arrives (several members in a row included), so
// that an expansion past the limit is caught after reading only as much of
// the body as produced it.
class GzipDecoder {
  public:
    GzipDecoder() = default;
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;
    ~GzipDecoder() {
        if (initialised_) inflateEnd(&stream_);
    }

    // Appends what `input` decodes to to `out`, which never grows past `limit`.
    std::expected<void, std::string> feed(std::string_view input, std::string& out, std::size_t limit) {
        if (!initialised_) {
            if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
                return std::unexpected(std::string("gzip decoder set-up failed"));
            initialised_ = true;
        }
        // zlib does not write through next_in; curl hands over at most
        // CURL_MAX_WRITE_SIZE bytes at a time, so the size fits.
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        std::array<char, 16384> chunk{};
        while (true) {
            if (member_ended_) {
                if (stream_.avail_in == 0) break;
                // Another member follows.
                if (inflateReset(&stream_) != Z_OK) return std::unexpected(std::string(kUndecodableGzip));
                member_ended_ = false;
            }
            stream_.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream_.avail_out = static_cast<uInt>(chunk.size());
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t produced = chunk.size() - stream_.avail_out;
            if (produced > limit - out.size()) return std::unexpected(body_limit_text(limit));
            out.append(chunk.data(), produced);
            if (status == Z_STREAM_END) {
                member_ended_ = true;
                continue;
            }
            // Z_BUF_ERROR: no progress without more input.
            if (status == Z_BUF_ERROR) break;
            if (status != Z_OK) return std::unexpected(std::string(kUndecodableGzip));
            if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
        }
        return {};
    }

    // Whether the body ended exactly at the end of a member.
    bool complete() const noexcept { return member_ended_; }

  private:
    z_stream stream_{};
    bool initialised_ = false;
    bool member_ended_ = false;
};

enum class BodyCoding : std::uint8_t { Unknown, Identity, Gzip };

// Everything curl points into while the transfer runs; owned by the runtime's
// completion callback, so it lives exactly as long as the transfer is registered.
struct Exchange {
    CURL* easy = nullptr;
    Slist header_lines;
    // The body as handed back: decoded when it came gzip-encoded.
    std::string body;
    // Bytes received so far, before decoding.
    std::size_t received_bytes = 0;
    BodyCoding coding = BodyCoding::Unknown;
    std::unique_ptr<GzipDecoder> gzip;
    // Why collect_body stopped the transfer; finish() reports it.
    std::optional<std::string> body_failure;
    char error[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const HttpClient> client;
    HttpExchangeDone done;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

// Whether the final response says its body is gzip-encoded (and nothing
// else): its first content-encoding value, in any letter case.
bool is_gzip_encoded(CURL* easy) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "content-encoding", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return false;
    const std::string coding = ascii_lower(header->value);
    return coding == "gzip" || coding == "x-gzip";
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::size_t limit = exchange->client->options.max_body_bytes;
    if (length > limit - exchange->received_bytes) {
        exchange->body_failure = body_limit_text(limit);
        return CURL_WRITEFUNC_ERROR;
    }
    exchange->received_bytes += length;
    if (exchange->coding == BodyCoding::Unknown) {
        exchange->coding = is_gzip_encoded(exchange->easy) ? BodyCoding::Gzip : BodyCoding::Identity;
        if (exchange->coding == BodyCoding::Gzip) exchange->gzip = std::make_unique<GzipDecoder>();
        // A sync page is tens of kilobytes: room for the announced length
        // at once spares the chain of growing copies. The announcement is
        // only a hint, and never reserves past the limit.
        curl_off_t announced = -1;
        if (exchange->coding == BodyCoding::Identity &&
            curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= limit) {
            exchange->body.reserve(static_cast<std::size_t>(announced));
        }
    }
    if (exchange->coding == BodyCoding::Identity) {
        exchange->body.append(data, length);
        return length;
    }
    auto fed = exchange->gzip->feed(std::string_view(data, length), exchange->body, limit);
    if (!fed) {
        exchange->body_failure = std::move(fed.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

bool is_plain_http(std::string_view url) {
    return url.size() >= 7 && ascii_lower(url.substr(0, 7)) == "http://";
}

// curl honours the lower-case http_proxy only (a guard for CGI programs, where
// HTTP_PROXY can come from a request header). This is a desktop program, so
// the upper-case form counts too, after the lower-case one and before
// all_proxy, as for the other schemes.
void apply_upper_case_http_proxy(CURL* easy, std::string_view url) {
    if (!is_plain_http(url)) return;
    const char* lower = std::getenv("http_proxy");
    if (lower != nullptr && *lower != '\0') return;
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper == nullptr || *upper == '\0') return;
    curl_easy_setopt(easy, CURLOPT_PROXY, upper);
}

void set_method_and_body(CURL* easy, HttpMethod method, const std::optional<std::string>& body) {
    const std::string name(http_method_name(method));
    if (body) {
        // The size first, so that a body with NUL bytes is sent whole.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->data());
        if (method != HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
        return;
    }
    switch (method) {
        case HttpMethod::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
        case HttpMethod::Put:
        case HttpMethod::Patch:
            // No body, announced as "content-length: 0" as HTTP/1.1 asks of
            // methods that define one.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
            if (method != HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
            break;
        case HttpMethod::Delete:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
            break;
    }
}

std::expected<void, std::string> configure(Exchange& exchange, const HttpRequest& request) {
    CURL* easy = exchange.easy;
    const HttpClientOptions& options = exchange.client->options;

    for (const auto& line : request_header_lines(request.headers)) {
        curl_slist* grown = curl_slist_append(exchange.header_lines.get(), line.c_str());
        if (grown == nullptr)
            return std::unexpected(std::string("out of memory building the request headers"));
        (void)exchange.header_lines.release();
        exchange.header_lines.reset(grown);
    }

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_limit.count()));
    // A body announced larger than the limit is refused before it is read;
    // collect_body enforces the same limit on bodies of unannounced length.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    // Bodies come as sent; collect_body decodes gzip and nothing else (curl would
    // also decode deflate, br and zstd, and fail on codings it does not know).
    // The "accept-encoding" line comes from request_header_lines.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.header_lines.get());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    apply_tls_config(easy, exchange.client->tls);
    apply_upper_case_http_proxy(easy, request.url);
    set_method_and_body(easy, request.method, request.body);
    return {};
}

HttpOutcome finish(Exchange& exchange, CURLcode result) {
    CURL* easy = exchange.easy;
    if (exchange.body_failure) return std::unexpected(TransportError::other(*exchange.body_failure));
    if (result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            TransportError::other(body_limit_text(exchange.client->options.max_body_bytes)));
    if (result != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        return std::unexpected(map_curl_error(result, os_errno, exchange.error));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::vector<HttpHeader> received;
    // Headers of the final response only: no 1xx interim responses, no proxy
    // CONNECT responses, no trailers.
    for (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, nullptr); header != nullptr;
         header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)) {
        received.emplace_back(header->name, header->value);
    }
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = normalize_response_headers(std::move(received));
    // A gzip body must end with a whole member; an empty one is not gzip.
    const bool gzip =
        exchange.coding == BodyCoding::Unknown ? is_gzip_encoded(easy) : exchange.coding == BodyCoding::Gzip;
    if (gzip && (!exchange.gzip || !exchange.gzip->complete()))
        return std::unexpected(TransportError::other(std::string(kUndecodableGzip)));
    response.body = std::move(exchange.body);
    return response;
}

}  // namespace

std::string body_limit_text(std::size_t limit) {
    constexpr std::size_t kMebibyte = std::size_t{1024} * 1024;
    if (limit >= kMebibyte && limit % kMebibyte == 0)
        return std::format("response body exceeds {} MiB", limit / kMebibyte);
    return std::format("response body exceeds {} bytes", limit);
}

TransportError map_curl_error(CURLcode code, long os_errno, std::string_view message) {
    if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return TransportError::timeout();
    std::string text = message.empty() ? std::string(curl_easy_strerror(code)) : std::string(message);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportError::connect(std::move(text));
        default:
            return TransportError::other(std::move(text));
    }
}

CURL* start_http_exchange(Runtime& runtime, std::shared_ptr<const HttpClient> client,
                          const HttpRequest& request, HttpExchangeDone done) {
    if (auto valid = validate_request_headers(request.headers); !valid) {
        done(std::unexpected(TransportError::other(valid.error())));
        return nullptr;
    }
    auto exchange = std::make_unique<Exchange>();
    exchange->client = std::move(client);
    exchange->easy = curl_easy_init();
    if (exchange->easy == nullptr) {
        done(std::unexpected(TransportError::other("transport task failed: could not create a curl handle")));
        return nullptr;
    }
    if (auto configured = configure(*exchange, request); !configured) {
        done(std::unexpected(TransportError::other(configured.error())));
        return nullptr;
    }
    CURL* easy = exchange->easy;
    Exchange* raw = exchange.get();
    const CURLMcode added =
        runtime.add_transfer(easy, [owned = std::move(exchange)](CURLcode result) mutable {
            HttpOutcome outcome = finish(*owned, result);
            owned->done(std::move(outcome));
        });
    if (added != CURLM_OK) {
        // The refused callback took the exchange with it; report through `done`.
        done(std::unexpected(
            TransportError::other(std::string("transport task failed: ") + curl_multi_strerror(added))));
        return nullptr;
    }
    // The callback cannot run before this returns: both happen on the loop thread.
    raw->done = std::move(done);
    return easy;
}

void cancel_http_exchange(Runtime& runtime, CURL* easy) {
    runtime.remove_transfer(easy);
}

}  // namespace vorna::transport
