// Feeds untrusted bytes to the WebSocket decoder and the handshake-response
// check, cut into chunks whose sizes the input chooses, and checks that what
// comes out holds the decoder's promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/ws_codec.h"

using namespace vorna::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    if (control & 0x80) {
        (void)ws_check_handshake_response(input, "dGhlIHNhbXBsZSBub25jZQ==");
        return 0;
    }

    // Small limits so the size checks are reached too.
    WsDecoder decoder(/*max_message=*/4096, /*max_frame=*/1024);
    const std::size_t chunk = (control & 0x3F) + 1;
    bool failed = false;
    for (std::size_t i = 0; i < input.size() && !failed; i += chunk) {
        decoder.feed(input.substr(i, chunk));
        while (auto item = decoder.next()) {
            if (!item->has_value()) {
                failed = true;
                if (item->error().message.empty()) std::abort();
                break;
            }
            const WsIncoming& in = **item;
            if (in.kind == WsIncoming::Kind::Text && !ws_is_valid_utf8(in.payload)) std::abort();
            if (in.kind == WsIncoming::Kind::Close && !ws_is_valid_utf8(in.close_reason)) std::abort();
            if (in.payload.size() > 4096) std::abort();
        }
    }
    return 0;
}
