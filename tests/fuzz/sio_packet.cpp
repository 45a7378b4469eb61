// Socket.IO packets: the Engine.IO messages of one client, as a long-polling body carries
// them ("4" and text, or "b" and base64 bytes), fed in order to one decoder. A malformed
// packet ends the connection, as the server ends it; the next message starts a new one.
#include <optional>

#include "fuzz.hpp"
#include "tevik/sio/engine_packet.hpp"
#include "tevik/sio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto messages = tevik::sio::engine::decode_payload(tevik::fuzz::text(data, size));
    if (!messages) return 0;
    std::optional<tevik::sio::Decoder> decoder;
    for (const auto& message : *messages) {
        if (message.type != tevik::sio::engine::PacketType::message) continue;
        if (!decoder) decoder.emplace(64 * 1024);
        try {
            const auto packet = message.binary ? decoder->add_binary(message.data) : decoder->add_text(message.data);
            if (packet) tevik::sio::encode(*packet);
        } catch (const tevik::sio::PacketError&) {
            decoder.reset();
        }
    }
    return 0;
}
