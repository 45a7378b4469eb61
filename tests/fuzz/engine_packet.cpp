// Engine.IO packets: a long-polling body and a WebSocket frame (text and binary). What
// decodes encodes to text that decodes to the same packets.
#include "tevik/sio/engine_packet.hpp"

#include "fuzz.hpp"

using namespace tevik::sio::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tevik::fuzz::text(data, size);
    if (const auto packets = decode_payload(bytes))
        tevik::fuzz::check(decode_payload(encode_payload(*packets)) == packets, "payload round trip");
    for (const bool binary : {false, true}) {
        const auto packet = decode_frame(bytes, binary);
        if (packet && !packet->binary)
            tevik::fuzz::check(decode_frame(encode_frame(*packet), false) == packet, "frame round trip");
    }
    if (const auto decoded = base64_decode(bytes))
        tevik::fuzz::check(base64_decode(base64_encode(*decoded)) == decoded, "base64 round trip");
    return 0;
}
