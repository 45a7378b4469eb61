// The line codec and the date-time form of the reporter protocol.
#include "tevik/reporter/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace {

namespace asio = boost::asio;
namespace py = tevik::py;
namespace reporter = tevik::reporter;
using reporter::parse_datetime;
using tevik::Json;

// parse_datetime turns the fraction into microseconds, so ".5" gives 500000 and ".000001" gives 1,
// and turns the offset into signed seconds: "+02:00" is 7200, "-05:30" is -19800, "Z" is 0, and no
// suffix leaves it empty.
TEST(ReporterDatetime, TheProtocolFormAndNothingElse) {
    struct Case {
        const char* text;
        py::DateTime expected;
    };
    const Case good[] = {
        {"2021-05-12T10:00:00", {2021, 5, 12, 10, 0, 0, 0, std::nullopt}},
        {"2021-05-12T10:00:00.5", {2021, 5, 12, 10, 0, 0, 500000, std::nullopt}},
        {"2021-05-12T23:59:59.123456", {2021, 5, 12, 23, 59, 59, 123456, std::nullopt}},
        {"2024-02-29T00:00:00Z", {2024, 2, 29, 0, 0, 0, 0, 0}},
        {"2021-05-12T10:00:00.000001+02:00", {2021, 5, 12, 10, 0, 0, 1, 7200}},
        {"2021-05-12T10:00:00-05:30", {2021, 5, 12, 10, 0, 0, 0, -19800}},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto value = parse_datetime(c.text);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, c.expected);
    }
    // Each of these is refused: a missing time or seconds, a space or lowercase "t", an empty or
    // seven-digit fraction, an offset without its colon or minutes, a trailing space, February 29
    // in a non-leap year, out-of-range fields, year zero, an offset of 24 hours, and a signed
    // year.
    for (const char* text : {"", "2021-05-12", "2021-05-12 10:00:00", "2021-05-12T10:00", "2021-05-12T10:00:00.",
                             "2021-05-12T10:00:00.1234567", "2021-05-12T10:00:00+0200", "2021-05-12T10:00:00+02",
                             "2021-05-12T10:00:00 ", "2021-05-12t10:00:00", "2023-02-29T00:00:00",
                             "2021-13-01T00:00:00", "2021-05-12T24:00:00", "2021-05-12T10:60:00", "2021-05-12T10:00:60",
                             "0000-01-01T00:00:00", "2021-05-12T10:00:00+24:00", "+021-05-12T10:00:00", "yesterday"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_datetime(text));
    }
}

TEST(ReporterLines, DecodingTakesJsonObjectsOnly) {
    EXPECT_EQ(reporter::decode_line(R"({"op": "event", "event": {"seq_num": 1}})"),
              (Json{{"op", "event"}, {"event", {{"seq_num", 1}}}}));
    // This is 1,200 bytes of nested arrays, which decode_line is expected to refuse.
    const std::string too_deep = std::string(600, '[') + std::string(600, ']');
    // An array, a bare string, invalid UTF-8 inside a string, excess nesting and an empty line
    // must all raise py::ValueError, not some other exception type.
    for (const std::string& line :
         {std::string("not json"), std::string("[1, 2]"), std::string("\"text\""), std::string("{\"op\": \"\xff\"}"),
          std::string("{\"a\": ") + too_deep + "}", std::string("")}) {
        // Only the first 40 bytes go into the trace, so the nested line stays readable.
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_THROW(reporter::decode_line(line), py::ValueError);
    }
}

TEST(ReporterLines, EncodingEndsTheLineAndRefusesOneOverTheLimit) {
    // The output is compact, with no spaces, keeps the keys in the order the object was built, and
    // ends with one newline.
    EXPECT_EQ(reporter::encode_line(reporter::subscribe_request()), "{\"op\":\"subscribe\",\"protocol\":1}\n");
    EXPECT_EQ(reporter::encode_line(reporter::error_reply("no")), "{\"op\":\"error\",\"message\":\"no\"}\n");
    // {"t":"..."} and "\n" are 9 bytes around the text.
    constexpr std::size_t bound = 4096;
    // 4,087 x's plus the 9 framing bytes make exactly 4,096, which is allowed.
    const Json fits = {{"t", std::string(bound - 9, 'x')}};
    EXPECT_EQ(reporter::encode_line(fits, bound).size(), bound);
    // One more x makes 4,097 bytes, so encoding throws, and the message prints the sizes with
    // thousands separators.
    const Json over = {{"t", std::string(bound - 8, 'x')}};
    EXPECT_FAILS_WITH(reporter::encode_line(over, bound), py::ValueError,
                      "reporter message of 4,097 bytes exceeds the limit of 4,096");
}

// Lines read from one end of a socket pair as the other end writes them.
class LineReading : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        // The reader takes ends[0] through socket_, and the test writes raw bytes to ends[1].
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        socket_.assign(asio::local::stream_protocol(), ends[0]);
        writer_ = ends[1];
    }
    void TearDown() override {
        // hang_up sets writer_ to -1, so the descriptor is not closed a second time.
        if (writer_ >= 0) ::close(writer_);
    }
    void write(const std::string& bytes) {
        // A single write call must take every byte.
        ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hang_up() {
        ::close(writer_);
        writer_ = -1;
    }
    std::optional<std::string> read(reporter::LineReader& lines) {
        auto future = asio::co_spawn(context_, lines.read_line(socket_), asio::use_future);
        // restart is needed because a previous run() leaves the context stopped. future.get
        // rethrows whatever read_line threw.
        context_.restart();
        context_.run();
        return future.get();
    }

    asio::io_context context_;
    reporter::Socket socket_{context_};
    int writer_ = -1;
};

TEST_F(LineReading, LinesComeWholeWhateverTheWritesAndAnUnfinishedOneIsDroppedAtTheEnd) {
    // One LineReader serves every read, because it carries the partial line from one call to the
    // next.
    reporter::LineReader lines;
    write("{\"a\":1}\n{\"b\"");
    EXPECT_EQ(read(lines), "{\"a\":1}");
    write(":2}\n\n{\"c\":");
    EXPECT_EQ(read(lines), "{\"b\":2}");
    // The blank line between two newlines comes back as an empty string.
    EXPECT_EQ(read(lines), "");
    hang_up();
    // The unfinished "{\"c\":" is dropped at the end of the stream, and the read yields nullopt.
    EXPECT_EQ(read(lines), std::nullopt);
}

// A long line is taken with the reader's buffer, wherever it began in it and whatever came
// after it in the same reads: the lines before and after it come whole, in order.
TEST_F(LineReading, ALongLineAndTheLinesAroundItComeWholeWhereverTheReadsEnd) {
    // At 3,145,729 bytes the line is larger than the socket holds, so the write blocks until reads
    // drain it. That is why it runs on a thread, which is joined only after the long line is read.
    const std::string long_line = std::string(3 << 20, 'x') + "y";
    const std::string unfinished = "{\"d\":";
    std::thread writer([&] { write("{\"a\":1}\n" + long_line + "\n{\"b\":2}\n\n{\"c\":3}\n" + unfinished); });
    reporter::LineReader lines;
    EXPECT_EQ(read(lines), "{\"a\":1}");
    EXPECT_EQ(read(lines), long_line);
    writer.join();
    EXPECT_EQ(read(lines), "{\"b\":2}");
    EXPECT_EQ(read(lines), "");
    EXPECT_EQ(read(lines), "{\"c\":3}");
    // The held "{\"d\":" joins these bytes to make one line.
    write("4}\n");
    EXPECT_EQ(read(lines), unfinished + "4}");
    hang_up();
    EXPECT_EQ(read(lines), std::nullopt);
}

TEST_F(LineReading, ALineAtTheLimitPassesAndOneByteMoreFails) {
    // The limit counts the newline: 999 bytes plus "\n" is 1,000 and passes, while 1,000 bytes
    // plus "\n" fails.
    reporter::LineReader lines(1'000);
    const std::string fits(999, 'x');
    write(fits + "\n" + fits + "x\n");
    EXPECT_EQ(read(lines), fits);
    EXPECT_FAILS_WITH(read(lines), py::ValueError, "reporter line exceeds the limit of 1,000 bytes");
}

} // namespace
