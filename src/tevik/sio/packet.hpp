#pragma once
// Socket.IO 5 packets as the default parser writes them:
//   <type>[<attachments>-][<namespace>,][<ack id>][JSON data]
// followed, for BINARY_EVENT and BINARY_ACK, by one binary Engine.IO message per attachment.
// Bytes are Json binary values in `data`; on the wire they are {"_placeholder":true,"num":N}.
//
//   encode({PacketType::event, "/admin", Json::array({"bar"})}).text == R"(2/admin,["bar"])"
//   Decoder d(1'000'000); d.add_text("212[\"foo\"]") -> event "/" id 12 ["foo"]
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/py/json.hpp"

namespace tevik::sio {

enum class PacketType : char {
    connect = '0',
    disconnect = '1',
    event = '2',
    ack = '3',
    connect_error = '4',
    binary_event = '5',
    binary_ack = '6',
};

struct Packet {
    PacketType type = PacketType::event;
    std::string nsp = "/";
    Json data;                       // null when absent
    std::optional<std::uint64_t> id; // acknowledgement id

    friend bool operator==(const Packet&, const Packet&) = default;
};

// A packet that breaks the format or whose data does not fit its type.
class PacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Encoded {
    std::string text;
    std::vector<std::string> attachments;
};

// An event or ack whose data holds bytes goes as its binary type with attachments.
Encoded encode(const Packet& packet);
// The text of an event packet on `nsp` with the name `event` and one argument, which `write`
// appends to the text as JSON, and the acknowledgement id `id` when given; no bytes.
std::string encode_event(std::string_view nsp, std::string_view event,
                         const std::function<void(std::string& json)>& write,
                         std::optional<std::uint64_t> id = std::nullopt);
// The same text up to its argument, which follows it, then "]" ends the packet.
std::string event_head(std::string_view nsp, std::string_view event, std::optional<std::uint64_t> id = std::nullopt);

// Reads packets from the Engine.IO messages of one client, in order.
class Decoder {
public:
    // A packet with its attachments is refused once it holds more than max_bytes.
    explicit Decoder(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // The packet a text message completes, or none while attachments are awaited.
    // PacketError for a malformed packet, or a text message while attachments are awaited.
    std::optional<Packet> add_text(std::string_view text);
    // PacketError when no attachment is awaited.
    std::optional<Packet> add_binary(std::string bytes);

private:
    std::optional<Packet> pending_;
    std::size_t expected_ = 0;
    std::size_t pending_bytes_ = 0;
    std::vector<std::string> attachments_;
    std::size_t max_bytes_;
};

} // namespace tevik::sio
