#pragma once
// Engine.IO 4 packets: the one-character type and its data, as a WebSocket frame carries
// one and as an HTTP long-polling body joins several with the record separator "\x1e"
// (bytes there go as "b" and base64).
//
//   decode_payload("4hello\x1e" "2")  -> {message "hello", ping}
//   encode_payload({message bytes 01 02 03 04}) == "bAQIDBA=="
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevik::sio::engine {

enum class PacketType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct Packet {
    PacketType type = PacketType::message;
    std::string data;    // text, or raw bytes when binary
    bool binary = false; // only messages carry bytes

    friend bool operator==(const Packet&, const Packet&) = default;
};

inline constexpr char record_separator = '\x1e';

// A WebSocket frame: a binary frame is a binary message as is; a text frame is a type digit
// and its data. None for an empty text frame or an unknown type.
std::optional<Packet> decode_frame(std::string_view frame, bool binary);
// The text frame of a packet that is not binary: its type digit and data.
std::string encode_frame(const Packet& packet);

// A long-polling body. None when any packet in it is malformed (empty, unknown type, bad base64).
std::optional<std::vector<Packet>> decode_payload(std::string_view body);
std::string encode_payload(const std::vector<Packet>& packets);
// Appends one packet of a body, without separator.
void append_payload_packet(std::string& body, PacketType type, std::string_view data, bool binary);

std::string base64_encode(std::string_view bytes);
// None for text that is not padded standard base64.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace tevik::sio::engine
