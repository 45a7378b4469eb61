/*
 * Converts Engine.IO packets to and from WebSocket frames and long-polling bodies, and provides a
 * standard padded base64 codec for the bytes a body carries. decode_payload splits a body at the
 * record separator. Each piece goes to base64_decode when it starts with "b" and to decode_frame
 * otherwise. encode_payload joins the pieces that append_payload_packet builds. Encoding uses one
 * alphabet, and decoding uses a 256-entry reverse table built from that alphabet at compile time.
 */
#include "tevik/sio/engine_packet.hpp"

#include <array>
#include <cstdint>

namespace tevik::sio::engine {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its index in alphabet, or to -1 for bytes outside it, '=' included, so a
// decode rejects a stray character with one lookup.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto values = make_values();

// The digits '0' to '6' are the PacketType enumerators open through noop.
bool known_type(char c) { return c >= '0' && c <= '6'; }

} // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Reserves four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each whole group packs three bytes into 24 bits, which split into four 6-bit indexes,
    // highest first.
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // rest is 1 or 2. For bytes 01 02 03 04, the group 01 02 03 gives "AQID". The leftover 04
    // gives n = 0x040000, with indexes 1 and 0, so "BA" plus two '=' follows.
    if (const auto rest = bytes.size() - i) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Only padded text is accepted, so a length that is not a multiple of 4 fails; an empty text
    // decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is padding only in the final group, at position 3, or at position 2 when
            // position 3 is '=' too. Any other '=' falls through to the table, which returns -1
            // for it.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pad;
                // Padding shifts in zero bits so that n still holds 24 bits and the byte
                // extraction below stays the same.
                n <<= 6;
                continue;
            }
            const int v = values[static_cast<unsigned char>(c)];
            if (v < 0 || pad > 0) return std::nullopt;
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        // One '=' drops the last byte, and two drop the last two. "AQ==" leaves n = 0x010000 and
        // yields the single byte 01.
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::optional<Packet> decode_frame(std::string_view frame, bool binary) {
    // A binary frame is always a message whose data is all its bytes, with no type byte.
    if (binary) return Packet{PacketType::message, std::string(frame), true};
    if (frame.empty() || !known_type(frame.front())) return std::nullopt;
    return Packet{static_cast<PacketType>(frame.front()), std::string(frame.substr(1)), false};
}

std::string encode_frame(const Packet& packet) {
    // The enum's underlying char is the digit itself, so the cast writes the type byte directly.
    std::string frame(1, static_cast<char>(packet.type));
    frame += packet.data;
    return frame;
}

std::optional<std::vector<Packet>> decode_payload(std::string_view body) {
    std::vector<Packet> packets;
    for (;;) {
        // Without a separator, find returns npos and substr takes the rest, so the last piece goes
        // through the same code and the loop ends after it.
        const auto end = body.find(record_separator);
        const auto piece = body.substr(0, end);
        // 'b' is not a type digit, so it cannot be confused with a text packet.
        if (!piece.empty() && piece.front() == 'b') {
            auto bytes = base64_decode(piece.substr(1));
            if (!bytes) return std::nullopt;
            packets.push_back({PacketType::message, std::move(*bytes), true});
        } else if (auto packet = decode_frame(piece, false)) {
            packets.push_back(std::move(*packet));
        } else {
            return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        // Skips the piece and its one-byte separator.
        body.remove_prefix(end + 1);
    }
    return packets;
}

// The caller adds separators; encode_payload puts one before every packet but the first.
void append_payload_packet(std::string& body, PacketType type, std::string_view data, bool binary) {
    if (binary) {
        body += 'b';
        body += base64_encode(data);
    } else {
        body += static_cast<char>(type);
        body += data;
    }
}

std::string encode_payload(const std::vector<Packet>& packets) {
    std::string body;
    for (const auto& packet : packets) {
        if (!body.empty()) body += record_separator;
        append_payload_packet(body, packet.type, packet.data, packet.binary);
    }
    return body;
}

} // namespace tevik::sio::engine
