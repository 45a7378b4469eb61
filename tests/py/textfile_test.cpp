/*
 * Tests TextFile, a reader of UTF-8 text files whose failures are Python-style exceptions naming
 * the path. The contracts checked are these: lines end only at a newline, read counts code points
 * while tell and seek count bytes, and malformed bytes raise ValueError with their byte position
 * and consume nothing. A FailingFd injects read errors, a sparse file gives a large offset, and
 * long lines cross the reader's chunk boundaries. The last tests cover IncrementalTextDecoder,
 * which holds back a split character or a trailing carriage return until the next piece shows what
 * it is.
 */
#include "tevik/py/textfile.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/failing_fd.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tevik::py::TextFile;
using tevik::testing::FailingFd;
using tevik::testing::failure;
using tevik::testing::failure_description;
using tevik::testing::failure_kind;

// Each test gets its own scratch directory; write stores content under a name there and returns
// the path, so a second name keeps two files apart within one test.
class TextFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& content, const std::string& name = "f.txt") {
        tevik::testing::write_file(scratch_ / name, content);
        return (scratch_ / name).string();
    }

    tevik::testing::Scratch scratch_;
    // Bound to scratch_.path, so it must stay declared after scratch_: members are initialised in
    // declaration order, and moving it up would bind it to an unconstructed member.
    const fs::path& dir_ = scratch_.path;
};

// Drains the file through next_line, which yields nullopt at the end; readline instead returns an
// empty string there.
std::vector<std::string> all_lines(TextFile& f) {
    std::vector<std::string> out;
    while (auto line = f.next_line()) out.push_back(*line);
    return out;
}

TEST_F(TextFileTest, OpenFailures) {
    const std::string missing = (dir_ / "missing.log").string();
    EXPECT_THAT(failure<tevik::py::FileNotFoundError>([&] { TextFile{missing}; }), HasSubstr(missing));
    EXPECT_THROW(TextFile(""), tevik::py::FileNotFoundError);
    // An existing path that is a directory fails as OSError rather than FileNotFoundError, and its
    // message still names the path.
    EXPECT_EQ(failure_kind([&] { TextFile{dir_.string()}; }), "OSError"); // a directory exists
    EXPECT_THAT(failure<tevik::py::OSError>([&] { TextFile{dir_.string()}; }), HasSubstr(dir_.string()));
}

// Whether thread `tid` of this process sleeps in the open of a FIFO, waiting for its other
// end: the kernel names the function a thread sleeps in.
bool waits_for_fifo_partner(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    // Extraction stops at whitespace; a file that cannot be read leaves where empty, so the check
    // is simply false.
    wchan >> where;
    return where == "wait_for_partner";
}

TEST_F(TextFileTest, AFifoOrADeviceIsRefusedAtOnce) {
    const std::string fifo = (dir_ / "pipe.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The opening thread stores its kernel thread id here so the loop can watch its wchan; 0 means
    // it has not started yet.
    std::atomic<pid_t> opener{0};
    auto opened = std::async(std::launch::async, [&] {
        opener = ::gettid();
        return failure_description([&] { TextFile{fifo}; });
    });
    // No writer ever comes: an open that waits for one is seen waiting, given one and failed,
    // so that the test ends either way.
    while (opened.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (opener == 0 || !waits_for_fifo_partner(opener)) continue;
        // A non-blocking open of the write end gives the waiting open its partner, so the future
        // becomes ready instead of hanging the test; the writer closes when FAIL returns from the
        // test.
        const tevik::os::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        opened.wait();
        FAIL() << "the open of a FIFO waited for a writer";
    }
    // Errno 22 is EINVAL: the text is the Python OSError form with the path in single quotes.
    EXPECT_EQ(opened.get(), "OSError: [Errno 22] Invalid argument: '" + fifo + "'");
    // A character device is refused with the same error as the FIFO.
    EXPECT_EQ(failure_description([] { TextFile{"/dev/null"}; }), "OSError: [Errno 22] Invalid argument: '/dev/null'");
}

TEST_F(TextFileTest, InterruptedReadsAreRetriedAndFailedOnesNameTheFile) {
    {
        // The first read call fails with EINTR; TextFile retries it, so the content still arrives
        // whole.
        FailingFd fd(/*fail_at_call=*/1, EINTR, "one\ntwo\n");
        TextFile f(fd.path());
        EXPECT_EQ(f.readline(), "one\n");
        EXPECT_EQ(f.read(), "two\n");
        EXPECT_EQ(fd.calls(), 3); // the interrupted read, its retry, the end of the file
    }
    // EIO is not retried: the failure is an OSError whose message carries errno 5 and the path.
    FailingFd fd(/*fail_at_call=*/1, EIO, "one\n");
    TextFile f(fd.path());
    EXPECT_FAILS_WITH(f.read(), tevik::py::OSError, "[Errno 5] Input/output error: '" + fd.path() + "'");
}

TEST_F(TextFileTest, OnlyNewlineEndsALine) {
    // Only \n splits: \r\n keeps both bytes in its line, a lone \r stays inside one, an empty line
    // is just \n, and the last line has no terminator.
    TextFile f(write("a\r\nb\rc\n\n\xc3\xa9 last"));
    EXPECT_THAT(all_lines(f), ElementsAre("a\r\n", "b\rc\n", "\n", "é last"));
    // After the end, next_line keeps giving nullopt and readline an empty string.
    EXPECT_EQ(f.next_line(), std::nullopt);
    EXPECT_EQ(f.readline(), "");

    // An empty file yields no line, an empty list and an empty read.
    TextFile empty(write("", "empty.txt"));
    EXPECT_EQ(empty.next_line(), std::nullopt);
    EXPECT_THAT(empty.readlines(), IsEmpty());
    EXPECT_EQ(empty.read(), "");
}

TEST_F(TextFileTest, ReadlinesHintCountsCharactersAndIncludesTheCrossingLine) {
    // Lines of 3, 2 and 3 characters; the first is 4 bytes.
    const std::string path = write(
        "\xc3\xa9"
        "a\n"
        "b\n"
        "cd\n");
    struct Case {
        std::int64_t hint;
        std::vector<std::string> lines;
    } cases[] = {
        {-1, {"éa\n", "b\n", "cd\n"}}, {0, {"éa\n", "b\n", "cd\n"}}, {1, {"éa\n"}},
        {3, {"éa\n", "b\n"}}, // equal to the hint: one more line
        {4, {"éa\n", "b\n"}},          {5, {"éa\n", "b\n", "cd\n"}}, {1000, {"éa\n", "b\n", "cd\n"}},
    };
    // A line is still read while the character total so far does not exceed the hint: with hint 3
    // the first line brings 3, not above 3, so b\n follows and 5 stops it; with 5 the total after
    // two lines is 5, so cd\n comes too; -1 and 0 read everything.
    for (const auto& c : cases) {
        TextFile f(path);
        EXPECT_EQ(f.readlines(c.hint), c.lines) << c.hint;
    }
    TextFile f(path);
    f.seek(4); // start of "b\n"
    // The hint counts only lines read after the seek: b\n is 2 characters, not above 2, so cd\n
    // follows, and tell ends at the file's 4 + 2 + 3 = 9 bytes.
    EXPECT_THAT(f.readlines(2), ElementsAre("b\n", "cd\n"));
    EXPECT_EQ(f.tell(), 9);
}

TEST_F(TextFileTest, ReadCountsCodePointsAndTellCountsBytes) {
    // Characters of one, two, three and four bytes: read(3) takes a, é and €, so tell is 1 + 2 + 3
    // = 6.
    TextFile f(write("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\n"));
    EXPECT_EQ(f.read(0), "");
    EXPECT_EQ(f.read(3), "aé€");
    EXPECT_EQ(f.tell(), 6);
    EXPECT_EQ(f.read(1), "😀");
    EXPECT_EQ(f.read(1'000'000'000'000), "z\n"); // never sized by the request
    // At the end, any count gives an empty string.
    EXPECT_EQ(f.read(5), "");
    f.seek(1);
    EXPECT_EQ(f.read(-1), "é€😀z\n");
    f.seek(100); // beyond the end
    EXPECT_EQ(f.read(), "");
    EXPECT_EQ(f.readline(), "");
    // A seek past the end is allowed, a negative one is a ValueError.
    EXPECT_THROW(f.seek(-1), tevik::py::ValueError);
}

TEST_F(TextFileTest, CharactersAndLinesAcrossChunkBoundaries) {
    // A long line whose multi-byte characters straddle every 64 KiB boundary.
    std::string line;
    while (line.size() < 200'000) line += "ab\xe2\x82\xac";
    // The last copy of the long line has no newline, so the final line ends with the file.
    const std::string content = line + "\nx\n" + line;
    TextFile f(write(content));
    auto lines = all_lines(f);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], line + "\n");
    EXPECT_EQ(lines[2], line);

    f.seek(0);
    // read's count is in code points, so the line's character count plus one takes exactly the
    // line and its newline, while tell reports bytes, line.size() + 1.
    const std::int64_t chars = static_cast<std::int64_t>(tevik::py::utf8_length(line));
    EXPECT_EQ(f.read(chars + 1), line + "\n");
    EXPECT_EQ(f.tell(), static_cast<std::int64_t>(line.size() + 1));
    f.seek(0);
    EXPECT_EQ(f.read(), content);
}

TEST_F(TextFileTest, ReadNearTheEndOfALargeFile) {
    const std::string path = write("", "sparse.log");
    constexpr std::int64_t size = std::int64_t{1} << 30;
    fs::resize_file(path, size); // sparse: reads as NUL characters
    TextFile f(path);
    f.seek(size - 100);
    // Of the 20480 characters asked for, only the 100 left are returned, and tell lands on the
    // file size.
    EXPECT_EQ(f.read(20480), std::string(100, '\0'));
    EXPECT_EQ(f.tell(), size);
}

TEST_F(TextFileTest, MalformedBytesFailTheReadAndNameTheirPosition) {
    struct Case {
        std::string bytes;
        std::int64_t position;
    } cases[] = {
        {"ab\xff", 2},
        {"ab\x80", 2},            // lone continuation byte
        {"a\xc0\xaf", 1},         // overlong "/"
        {"a\xe0\x80\xaf", 1},     // overlong, three bytes
        {"a\xed\xa0\x80", 1},     // surrogate
        {"a\xf4\x90\x80\x80", 1}, // above U+10FFFF
        {"a\xf5\x80\x80\x80", 1},
        {"ab\xe2\x82", 2},       // truncated at the end of the file
        {"ab\xe2\x28\xa1\n", 2}, // a continuation byte missing
    };
    for (const auto& c : cases) {
        const std::string path = write(c.bytes);
        // The position is the byte offset where the bad sequence starts, not where the decoder
        // noticed it.
        const std::string where = "position " + std::to_string(c.position);
        TextFile f(path);
        EXPECT_THAT(failure<tevik::py::ValueError>([&] { f.read(); }), HasSubstr(where));
        EXPECT_EQ(f.tell(), 0); // a failed read consumes nothing
        EXPECT_THROW(f.readline(), tevik::py::ValueError) << where;
        EXPECT_THROW(f.readlines(), tevik::py::ValueError) << where;
        // The free functions use the same rules as the reader: utf8_length throws and
        // is_valid_utf8 says false for every case.
        EXPECT_THROW(tevik::py::utf8_length(c.bytes), tevik::py::ValueError) << where;
        EXPECT_FALSE(tevik::py::is_valid_utf8(c.bytes)) << where;
    }
}

TEST_F(TextFileTest, SeekingIntoACharacterFailsTheRead) {
    TextFile f(write("x\xe2\x82\xac\n"));
    // Byte 2 is inside the three-byte character that starts at byte 1.
    f.seek(2);
    // The position counts from the start of the file, not from the start of the read.
    EXPECT_THAT(failure<tevik::py::ValueError>([&] { f.read(1); }), HasSubstr("position 2"));
    // The failed read left the offset at 2, so the next call meets the same bytes.
    EXPECT_THROW(f.next_line(), tevik::py::ValueError);
    f.seek(1);
    EXPECT_EQ(f.read(1), "€");
}

TEST_F(TextFileTest, ClosedFileRefusesReads) {
    TextFile f(write("a\n"));
    f.close();
    EXPECT_THROW(f.read(), tevik::py::ValueError);
    // After close, seek is refused like read.
    EXPECT_THROW(f.seek(0), tevik::py::ValueError);
}

TEST(Utf8, LengthAndValidity) {
    struct Case {
        std::string text;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {std::string("a\0b", 3), 3},
        {"\xc3\xa9\xe2\x82\xac", 2},
        {"\xed\x9f\xbf", 1},     // U+D7FF, just below the surrogates
        {"\xef\xbf\xbf", 1},     // U+FFFF
        {"\xf4\x8f\xbf\xbf", 1}, // U+10FFFF
        {"\xef\xbb\xbf"
         "a",
         2}, // a byte-order mark is a character
    };
    // The std::string(ptr, 3) form keeps the embedded NUL, which counts as one character; the
    // other cases sit on the edges the validator must still accept.
    for (const auto& c : cases) {
        EXPECT_EQ(tevik::py::utf8_length(c.text), c.length);
        EXPECT_TRUE(tevik::py::is_valid_utf8(c.text));
    }
}

} // namespace

namespace {

using tevik::py::IncrementalTextDecoder;

TEST(IncrementalTextDecoder, TextComesWholeWhereverThePiecesSplitIt) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces, texts;
    };
    const Case cases[] = {
        {"plain lines", {"a\nb", "c\n"}, {"a\nb", "c\n"}},
        {"a character split over three pieces", {"x\xe2", "\x82", "\xac!"}, {"x", "", "\xe2\x82\xac!"}},
        {"a four-byte character at the very end", {"\xf0\x9f\x98", "\x80"}, {"", "\xf0\x9f\x98\x80"}},
        {"CRLF and a lone CR", {"a\r\nb\rc\r\n"}, {"a\nb\nc\n"}},
        {"a CR that waits for its LF", {"a\r", "\nb"}, {"a", "\nb"}},
        {"a CR that turns out lone", {"a\r", "b\r", "\r\n"}, {"a", "\nb", "\n\n"}},
        {"a CR before a split character", {"\r\xc3", "\xa9"}, {"", "\n\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncrementalTextDecoder decoder;
        std::vector<std::string> texts;
        // Each result is what can be emitted so far; for "a CR that turns out lone": "a\r" gives
        // "a" and holds the CR, "b\r" proves it lone and gives "\nb" holding a new CR, and "\r\n"
        // gives "\n" for that CR plus "\n" for the pair.
        for (const auto& piece : c.pieces) texts.push_back(decoder.decode(piece));
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(IncrementalTextDecoder, BytesThatAreNotUtf8FailWithTheirStreamPosition) {
    IncrementalTextDecoder decoder;
    EXPECT_EQ(decoder.decode("abc"), "abc");
    // Positions count across pieces: "abc" took bytes 0 to 2, so d is at 3 and the bad byte at 4.
    EXPECT_FAILS_WITH(decoder.decode("d\xff"), tevik::py::ValueError,
                      "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte");
    IncrementalTextDecoder split;
    // Two bytes of a three-byte character are held; the next piece opens with a byte that cannot
    // continue it.
    split.decode("\xe2\x82");
    EXPECT_THROW(split.decode("x"), tevik::py::ValueError); // the sequence is broken by the next piece
}

} // namespace
