/*
 * Round-trips Socket.IO packets through encode and the incremental Decoder, and checks the
 * Engine.IO payload, frame and base64 codecs. One table drives both directions: encode must give
 * the row's text and attachment list, and a Decoder fed the text and then each attachment must
 * yield the packet only after the last attachment. Further tests pin down which inputs are
 * refused, the byte bound a Decoder is built with, and the rule that no text may arrive while
 * attachments are still awaited.
 */
#include "tevik/sio/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tevik/sio/engine_packet.hpp"

namespace tevik::sio {
namespace {

// Wraps bytes as a binary Json value; encode moves each such value out into an attachment and
// leaves a placeholder numbered in order of appearance.
Json bytes(std::vector<std::uint8_t> values) { return Json::binary(std::move(values)); }

// One table row: the packet, its expected text, and its attachments in placeholder number order.
struct Case {
    Packet packet;
    std::string text;
    std::vector<std::string> attachments;
};

// Each packet encodes to its text and attachments, and decodes back to itself.
const std::vector<Case>& cases() {
    // Rows give type, namespace, data and ack id. A "/" namespace is left out of the text and any
    // other is followed by a comma. The ack id comes right before the data, as in
    // "3/admin,13[...]". Binary types add the attachment count and a dash, as in "52-". Empty
    // bytes still make one empty attachment.
    static const std::vector<Case> table = {
        {{PacketType::connect, "/", {}, {}}, "0", {}},
        {{PacketType::connect, "/admin", {{"sid", "oSO0OpakMV_3jnilAAAA"}}, {}},
         R"(0/admin,{"sid":"oSO0OpakMV_3jnilAAAA"})",
         {}},
        {{PacketType::connect_error, "/", {{"message", "Not authorized"}}, {}}, R"(4{"message":"Not authorized"})", {}},
        {{PacketType::event, "/", Json::array({"foo"}), {}}, R"(2["foo"])", {}},
        {{PacketType::event, "/admin", Json::array({"bar"}), {}}, R"(2/admin,["bar"])", {}},
        {{PacketType::event, "/", Json::array({"foo"}), 12}, R"(212["foo"])", {}},
        {{PacketType::ack, "/admin", Json::array({"bar"}), 13}, R"(3/admin,13["bar"])", {}},
        {{PacketType::ack, "/", Json::array(), 0}, "30[]", {}},
        {{PacketType::disconnect, "/", {}, {}}, "1", {}},
        {{PacketType::disconnect, "/admin", {}, {}}, "1/admin,", {}},
        {{PacketType::binary_event, "/", Json::array({"baz", bytes({1, 2, 3, 4})}), {}},
         R"(51-["baz",{"_placeholder":true,"num":0}])",
         {std::string("\x01\x02\x03\x04", 4)}},
        {{PacketType::binary_event, "/admin", Json::array({"baz", bytes({1, 2}), {{"in", bytes({3, 4})}}}), {}},
         R"(52-/admin,["baz",{"_placeholder":true,"num":0},{"in":{"_placeholder":true,"num":1}}])",
         {std::string("\x01\x02", 2), std::string("\x03\x04", 2)}},
        {{PacketType::binary_ack, "/", Json::array({"bar", bytes({})}), 15},
         R"(61-15["bar",{"_placeholder":true,"num":0}])",
         {std::string()}},
        {{PacketType::event, "/", Json::array({"ünï", 1.5, nullptr, Json::object()}), {}},
         R"(2["ünï",1.5,null,{}])",
         {}},
    };
    return table;
}

// The large bound keeps size out of play, so a failing row points at the format alone.
TEST(SocketIoPackets, EncodeAndDecodeTheTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.text);
        auto encoded = encode(c.packet);
        EXPECT_EQ(encoded.text, c.text);
        EXPECT_EQ(encoded.attachments, c.attachments);

        Decoder decoder(1'000'000);
        auto decoded = decoder.add_text(c.text);
        for (const auto& attachment : c.attachments) {
            // Before each attachment is fed the decoder must still be waiting, so a packet never
            // comes out early; a row without attachments must decode from its text alone.
            ASSERT_FALSE(decoded);
            decoded = decoder.add_binary(attachment);
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.packet);
    }
}

// An event whose data holds bytes is sent as a binary_event: "51-" announces one attachment, and
// the ack id 7 follows the dash.
TEST(SocketIoPackets, AnEventWithBytesGoesAsABinaryEvent) {
    const auto encoded = encode({PacketType::event, "/", Json::array({"up", bytes({9})}), 7});
    EXPECT_EQ(encoded.text, R"(51-7["up",{"_placeholder":true,"num":0}])");
    EXPECT_EQ(encoded.attachments, std::vector<std::string>{"\x09"});
}

// Without a comma the namespace runs to the end of the text, and the packet carries no data.
TEST(SocketIoPackets, ANamespaceWithoutCommaEndsAtTheEnd) {
    Decoder decoder(100);
    EXPECT_EQ(decoder.add_text("0/random"), (Packet{PacketType::connect, "/random", {}, {}}));
    EXPECT_EQ(decoder.add_text("1/custom"), (Packet{PacketType::disconnect, "/custom", {}, {}}));
}

// Each text must throw PacketError rather than return an empty result; the last one nests 200
// lists deep.
TEST(SocketIoPackets, MalformedPacketsAreRefused) {
    const std::vector<std::string> refused = {
        "",                                                            // nothing
        "abc",                                                         // unknown type
        "7[\"x\"]",                                                    // unknown type
        "2{}",                                                         // an event is a non-empty list
        "2[]",                                                         //
        "2[{}]",                                                       // whose first item is its name
        "2abc[\"message\"]",                                           // ack id that is no number
        "2[\"a\"",                                                     // broken JSON
        "2/admin,[\"a\"]trailing",                                     //
        "3{}",                                                         // an ack is a list
        "0\"text\"",                                                   // a connect carries an object or nothing
        "1{}",                                                         // a disconnect carries nothing
        "5-[\"a\"]",                                                   // attachments without a count
        "5x-[\"a\"]",                                                  //
        "52[\"a\"]",                                                   // count without a dash
        "299999999999999999999999[\"a\"]",                             // ack id beyond 64 bits
        "2" + std::string(200, '[') + "\"a\"" + std::string(200, ']'), // nested too deep
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        Decoder decoder(1'000'000);
        EXPECT_THROW(decoder.add_text(text), PacketError);
    }
}

TEST(SocketIoPackets, AttachmentsAreCheckedAndBounded) {
    Decoder decoder(100);
    // Bytes that no text is waiting for are refused.
    EXPECT_THROW(decoder.add_binary("stray"), PacketError);
    // A placeholder past the attachments that came.
    EXPECT_FALSE(decoder.add_text(R"(51-["a",{"_placeholder":true,"num":1}])"));
    EXPECT_THROW(decoder.add_binary("x"), PacketError);

    // The bound counts text and bytes together: 8 characters of text plus 10 bytes is 18 and still
    // fits, while the second 10 bytes bring it to 28.
    Decoder bounded(20);
    EXPECT_FALSE(bounded.add_text(R"(52-["a"])"));
    EXPECT_FALSE(bounded.add_binary("0123456789"));
    EXPECT_THROW(bounded.add_binary("0123456789"), PacketError); // text and bytes over 20
    // This text is 24 characters, over the bound of 20 on its own.
    EXPECT_THROW(Decoder(20).add_text(R"(2["0123456789012345678"])"), PacketError);
    EXPECT_THROW(Decoder(20).add_text(R"(5999-["a"])"), PacketError); // more attachments than bytes

    Decoder waiting(100);
    EXPECT_FALSE(waiting.add_text(R"(51-["a",{"_placeholder":true,"num":0}])"));
    // Once a binary text is waiting for bytes, another text is refused.
    EXPECT_THROW(waiting.add_text(R"(2["b"])"), PacketError); // text while bytes are awaited
}

namespace eio = engine;

// A payload joins encoded packets with 0x1e. A text packet is its type digit plus data, and a
// binary one is "b" plus base64; "€" passes through as its UTF-8 bytes. A frame flagged binary
// becomes a message of its raw bytes, while a text frame is parsed from its type digit.
TEST(EngineIoPackets, PayloadsJoinPacketsWithTheRecordSeparator) {
    const std::vector<eio::Packet> packets = {{eio::PacketType::message, "hello", false},
                                              {eio::PacketType::ping, "", false},
                                              {eio::PacketType::message, std::string("\x01\x02\x03\x04", 4), true},
                                              {eio::PacketType::message, "€", false}};
    const std::string body =
        "4hello\x1e"
        "2\x1e"
        "bAQIDBA==\x1e"
        "4€";
    EXPECT_EQ(eio::encode_payload(packets), body);
    EXPECT_EQ(eio::decode_payload(body), packets);
    EXPECT_EQ(eio::decode_frame("3probe", false), (eio::Packet{eio::PacketType::pong, "probe", false}));
    EXPECT_EQ(eio::decode_frame(std::string_view("\x00\x01", 2), true),
              (eio::Packet{eio::PacketType::message, std::string("\x00\x01", 2), true}));
    EXPECT_EQ(eio::encode_frame({eio::PacketType::message, "hi", false}), "4hi");
}

TEST(EngineIoPackets, MalformedPayloadsAreRefused) {
    // Adjacent literals join into one body, so each entry is a single payload.
    for (const std::string body : {"", "abc", "4a\x1e",
                                   "\x1e"
                                   "4a",
                                   "7x", "bAQI", "bAQ=D", "b====",
                                   "4ok\x1e"
                                   "b!!!!"}) {
        // decode_payload signals failure with an empty optional, not an exception. A leading or
        // trailing separator makes an empty packet and fails the payload, and so does one bad
        // packet after a good "4ok".
        SCOPED_TRACE(body);
        EXPECT_FALSE(eio::decode_payload(body));
    }
    EXPECT_FALSE(eio::decode_frame("", false));
    EXPECT_FALSE(eio::decode_frame("9", false));
}

// Lengths 0 to 9 cover every remainder modulo 3, with and without padding. The bytes start at
// 0xf0, so values above 0x7f are exercised.
TEST(EngineIoPackets, Base64RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(eio::base64_decode(eio::base64_encode(bytes)), bytes);
        bytes += static_cast<char>(0xf0 + n);
    }
    EXPECT_EQ(eio::base64_encode("\xff\xfe"), "//4=");
    // A lone character, three padding signs in a group, and data after padding are each refused.
    EXPECT_EQ(eio::base64_decode("b"), std::nullopt);
    EXPECT_EQ(eio::base64_decode("YQ=="), "a");
    EXPECT_EQ(eio::base64_decode("Y==="), std::nullopt);
    EXPECT_EQ(eio::base64_decode("YQ==YQ=="), std::nullopt);
}

} // namespace
} // namespace tevik::sio
