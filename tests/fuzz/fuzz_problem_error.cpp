// Fuzzes how a refusal of the service becomes a CoreError: arbitrary body
// bytes with an arbitrary status and an arbitrary first retry-after header.
//
// Input layout: two bytes of status (big-endian), one byte N, N bytes of
// retry-after value (absent when N is 0xFF), then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/problem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    vorna::transport::HttpResponse response;
    response.status = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    std::size_t at = 3;
    const std::size_t header_length = data[2];
    if (header_length != 0xFF) {
        const std::size_t take = header_length < size - at ? header_length : size - at;
        response.headers.emplace_back("retry-after",
                                      std::string(reinterpret_cast<const char*>(data + at), take));
        at += take;
    }
    response.body.assign(reinterpret_cast<const char*>(data + at), size - at);

    const vorna::core::CoreError error = vorna::core::problem_error(response);
    const std::string text = error.display();
    // Never a success, never an empty text; only a throttling refusal carries seconds.
    if (text.empty()) std::abort();
    if (error.retry_after && error.kind != vorna::core::CoreErrorKind::Throttled) std::abort();
    if (error.kind == vorna::core::CoreErrorKind::Serialization &&
        !error.message.starts_with("status " + std::to_string(response.status) +
                                   " with undecodable problem body: ")) {
        std::abort();
    }
    if (!response.headers.empty()) (void)vorna::core::parse_retry_after(response.headers[0].second);
    return 0;
}
