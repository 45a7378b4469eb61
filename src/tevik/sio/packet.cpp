/*
 * Encodes and decodes Socket.IO packets in the default parser's text form, moving Json binary
 * values out into attachments and back. encode walks the data with deconstruct, then writes the
 * type, the attachment count, the namespace, the id and the JSON. Decoder is a small state
 * machine: add_text parses the header and the JSON, and a binary packet with attachments waits in
 * pending_ until add_binary has received expected_ of them. reconstruct then puts the attachments
 * back by their num. The text and its attachments are counted together against max_bytes_.
 */
#include "tevik/sio/packet.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tevik::sio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Iterating a structured Json yields its values, so arrays and objects recurse the same way.
bool has_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_structured())
        for (const auto& item : value)
            if (has_binary(item)) return true;
    return false;
}

// Replaces bytes by placeholders, moving them into `attachments`.
Json deconstruct(const Json& value, std::vector<std::string>& attachments) {
    if (value.is_binary()) {
        // num is the index the bytes get in attachments, so placeholders are numbered 0, 1, … in
        // walk order.
        Json placeholder = {{"_placeholder", true}, {"num", attachments.size()}};
        const auto& bytes = value.get_binary();
        attachments.emplace_back(bytes.begin(), bytes.end());
        return placeholder;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(deconstruct(item, attachments));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) out[key] = deconstruct(item, attachments);
        return out;
    }
    return value;
}

void reconstruct(Json& value, std::vector<std::string>& attachments) {
    if (value.is_object()) {
        const auto mark = value.find("_placeholder");
        const auto num = value.find("num");
        // Only an object whose "_placeholder" is true and that has "num" is replaced; any other
        // object is walked into.
        if (mark != value.end() && *mark == true && num != value.end()) {
            // num must be an unsigned integer below the number of attachments received; with two
            // attachments, 2, -1 or 1.5 throws.
            if (!num->is_number_unsigned() || num->get<std::uint64_t>() >= attachments.size())
                throw PacketError("illegal attachments");
            auto& bytes = attachments[num->get<std::size_t>()];
            // The bytes are copied out of attachments, so two placeholders with the same num both
            // get them.
            value = Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
            return;
        }
    }
    if (value.is_structured())
        for (auto& item : value) reconstruct(item, attachments);
}

// As the default parser checks it before a packet is handed on.
bool valid_data(PacketType type, const Json& data) {
    switch (type) {
        case PacketType::connect:
            return data.is_null() || data.is_object();
        case PacketType::disconnect:
            return data.is_null();
        case PacketType::connect_error:
            return data.is_string() || data.is_object();
        case PacketType::event:
        case PacketType::binary_event:
            // An event needs a name first, a string or a number: ["foo"] passes, while [] and [{}]
            // fail.
            return data.is_array() && !data.empty() && (data.front().is_string() || data.front().is_number());
        case PacketType::ack:
        case PacketType::binary_ack:
            return data.is_array();
    }
    // Reached only for values outside the enumerators; add_text casts only '0' to '6'.
    return false;
}

// Encoding and the placeholder walk recurse, so nesting is bounded where the data comes in.
constexpr int max_depth = 128;

Json parse_payload(std::string_view text) {
    // The parser reports the depth of each event, and throwing past 128 aborts the parse before
    // deeper values are built.
    const auto bounded = [](int depth, Json::parse_event_t, Json&) {
        if (depth > max_depth) throw PacketError("payload nested too deep");
        return true;
    };
    // false makes a syntax error return a discarded value instead of throwing, so every failure
    // becomes PacketError.
    auto data = Json::parse(text, bounded, false);
    if (data.is_discarded()) throw PacketError("invalid payload");
    return data;
}

bool is_binary_type(PacketType type) { return type == PacketType::binary_event || type == PacketType::binary_ack; }

} // namespace

Encoded encode(const Packet& packet) {
    Encoded out;
    PacketType type = packet.type;
    Json data;
    const bool binary = has_binary(packet.data);
    if (binary) {
        data = deconstruct(packet.data, out.attachments);
        // Only event and ack change type; any other type keeps its own type and gets no count
        // prefix.
        if (type == PacketType::event) type = PacketType::binary_event;
        if (type == PacketType::ack) type = PacketType::binary_ack;
    }
    out.text += static_cast<char>(type);
    if (is_binary_type(type)) {
        // One binary argument in an event on "/admin" with id 3 gives a text starting
        // "51-/admin,3".
        out.text += std::to_string(out.attachments.size());
        out.text += '-';
    }
    // "/" and the empty namespace are left out, and the decoder's Packet then keeps its default
    // "/".
    if (!packet.nsp.empty() && packet.nsp != "/") {
        out.text += packet.nsp;
        out.text += ',';
    }
    if (packet.id) out.text += std::to_string(*packet.id);
    const Json& payload = binary ? data : packet.data;
    // Null data writes nothing, and add_text reads a missing payload as null, so connect encodes
    // as "0" alone.
    if (!payload.is_null()) append_json(out.text, payload);
    return out;
}

// Writes the same prefix encode gives an event without bytes: nsp "/chat", event "hi" and id 7
// give 2/chat,7["hi", and encode_event closes it after write.
std::string event_head(std::string_view nsp, std::string_view event, std::optional<std::uint64_t> id) {
    std::string text(1, static_cast<char>(PacketType::event));
    if (!nsp.empty() && nsp != "/") {
        text += nsp;
        text += ',';
    }
    if (id) text += std::to_string(*id);
    text += '[';
    append_json_string(text, event);
    text += ',';
    return text;
}

std::string encode_event(std::string_view nsp, std::string_view event,
                         const std::function<void(std::string& json)>& write, std::optional<std::uint64_t> id) {
    std::string text = event_head(nsp, event, id);
    write(text);
    text += ']';
    return text;
}

std::optional<Packet> Decoder::add_text(std::string_view text) {
    // Throwing here leaves pending_ and the attachments received so far untouched.
    if (pending_) throw PacketError("text message while attachments are awaited");
    // This bounds the text alone; attachments are added to the same count later.
    if (text.size() > max_bytes_) throw PacketError("packet too large");
    if (text.empty() || text.front() < '0' || text.front() > '6') throw PacketError("unknown packet type");
    Packet packet;
    packet.type = static_cast<PacketType>(text.front());
    std::size_t i = 1;

    std::size_t attachments = 0;
    if (is_binary_type(packet.type)) {
        const auto dash = text.find('-', i);
        // The count needs at least one digit and must end exactly at the dash: "51-" gives 1,
        // while "5-" and "5a-" throw.
        if (dash == std::string_view::npos || dash == i) throw PacketError("illegal attachments");
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + dash, attachments);
        // Each attachment counts at least one byte, so more attachments than max_bytes_ could
        // never fit.
        if (error != std::errc() || end != text.data() + dash || attachments > max_bytes_)
            throw PacketError("illegal attachments");
        i = dash + 1;
    }

    // A namespace is present only when it starts with '/', and it runs to the first comma, or to
    // the end of the text when there is none.
    if (i < text.size() && text[i] == '/') {
        const auto comma = text.find(',', i);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        packet.nsp = std::string(text.substr(i, end - i));
        i = comma == std::string_view::npos ? text.size() : comma + 1;
    }

    const auto id_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i > id_start) {
        std::uint64_t id = 0;
        const auto [end, error] = std::from_chars(text.data() + id_start, text.data() + i, id);
        // An id over 2^64-1 makes from_chars report out of range, which throws.
        if (error != std::errc() || end != text.data() + i) throw PacketError("invalid ack id");
        packet.id = id;
    }

    if (i < text.size()) {
        packet.data = parse_payload(text.substr(i));
    }
    // This check runs before attachments arrive, so placeholders are checked as ordinary objects.
    if (!valid_data(packet.type, packet.data)) throw PacketError("invalid payload");

    // A binary type with a count of 0 returns at once without reconstruct, so any placeholders
    // stay objects.
    if (!is_binary_type(packet.type) || attachments == 0) return packet;
    pending_ = std::move(packet);
    expected_ = attachments;
    // Starting from the text size checks the text and its attachments together against max_bytes_.
    pending_bytes_ = text.size();
    attachments_.clear();
    return std::nullopt;
}

std::optional<Packet> Decoder::add_binary(std::string bytes) {
    if (!pending_) throw PacketError("unexpected binary message");
    pending_bytes_ += std::max<std::size_t>(bytes.size(), 1); // empty ones count too

    if (pending_bytes_ > max_bytes_) throw PacketError("packet too large");
    attachments_.push_back(std::move(bytes));
    // Attachments are stored in arrival order, which is the num order of the placeholders.
    if (attachments_.size() < expected_) return std::nullopt;
    Packet packet = std::move(*pending_);
    pending_.reset();
    // pending_ is already reset, so if reconstruct throws for a bad num, the decoder still waits
    // for a new text packet.
    reconstruct(packet.data, attachments_);
    attachments_.clear();
    return packet;
}

} // namespace tevik::sio
