// The run directory follower: the socket path, where a follow starts, and follows of growing
// files through real `tail` children, none of which may outlive its follow.
#include "tevik/log/commands/runinfo.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/commands/archive_fixture.hpp"
#include "tevik/logging/stream.hpp"
#include "tevik/os/directory.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::testing {
namespace {

using namespace std::chrono_literals;
using log::commands::RunInfoFileHandler;
using log::commands::TailingFile;
using log::commands::watched_descriptor;
using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

// Children of this process named "tail", zombies included, as the process table lists them.
std::vector<std::string> tail_pids() {
    std::vector<std::string> found;
    for (const auto& name : os::list_directory("/proc")) {
        std::ifstream stat("/proc/" + name + "/stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && comm == "(tail)" && ppid == ::getpid()) found.push_back(pid);
    }
    return found;
}

int tail_children() { return static_cast<int>(tail_pids().size()); }

// Bytes waiting in the pipe that the `tail` child `pid` writes its output to; -1 when that
// cannot be seen.
int waiting_in_pipe(const std::string& pid) {
    const os::UniqueFd pipe(::open(("/proc/" + pid + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    int waiting = -1;
    if (!pipe || ::ioctl(pipe.get(), FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

// Whether the `tail` child `pid` is held back: the pipe it writes its output to is full, so
// that its next write waits until the follow reads.
bool held_back(const std::string& pid) {
    const os::UniqueFd pipe(::open(("/proc/" + pid + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    int waiting = -1;
    return pipe && ::ioctl(pipe.get(), FIONREAD, &waiting) == 0 && waiting == ::fcntl(pipe.get(), F_GETPIPE_SZ);
}

// The offset of the descriptor that the `tail` child `pid` has open on `file`: how far it has
// read it; -1 when it has none.
std::int64_t read_position(const std::string& pid, const fs::path& file) {
    const fs::path real = fs::canonical(file);
    const fs::path fds = "/proc/" + pid + "/fd";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(fds, error)) {
        if (fs::read_symlink(fd.path(), error) != real || error) continue;
        std::ifstream info("/proc/" + pid + "/fdinfo/" + fd.path().filename().string());
        std::string field;
        std::int64_t position = -1;
        if (info >> field >> position && field == "pos:") return position;
    }
    return -1;
}

// The peak of this process's resident memory (VmHWM) in KiB; -1 when it cannot be read.
std::int64_t peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string name; status >> name;) {
        std::int64_t kib = 0;
        if (name == "VmHWM:" && status >> kib) return kib;
    }
    return -1;
}

bool no_tail_left() {
    return eventually([] { return tail_children() == 0; });
}

class RunDirectory : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(no_tail_left()); }

    fs::path file(const std::string& name, const std::string& bytes) { return write_file(scratch_ / name, bytes); }
    Json tail_start(const std::string& name, std::int64_t start = 0, std::int64_t line_offset = 20) {
        return run(runinfo_.get_tail_start(name, start, line_offset));
    }
    // Texts of one follow until `enough` holds or the follow ends (hang_bound at most). `writer`
    // runs beside it, with the file's path.
    Texts follow(const std::string& name, std::int64_t start, const std::function<bool(const Texts&)>& enough,
                 std::function<void(const fs::path&)> writer = {}) {
        auto tail = runinfo_.tailing_file(name, start);
        boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
        watchdog.async_wait([&tail](boost::system::error_code error) {
            if (!error) tail.close();
        });
        std::thread writing;
        Texts texts;
        run([&]() -> boost::asio::awaitable<void> {
            if (writer) writing = std::thread(writer, scratch_ / name);
            while (auto text = co_await tail.next()) {
                texts.push_back(*text);
                if (enough(texts)) break;
            }
        }());
        watchdog.cancel();
        if (writing.joinable()) writing.join();
        return texts;
    }
    // A write to the file, and the text the follow must show for it.
    struct Step {
        std::string append, expected;
    };
    static Texts expected_of(const std::vector<Step>& steps) {
        Texts expected;
        for (const auto& step : steps) expected.push_back(step.expected);
        return expected;
    }
    // One follow of `name` from its start, step by step: each step's bytes are appended once
    // the texts of the step before have come, and its texts are taken until they are as long
    // as it expects (hang_bound at most). The text of each step; every text in `all`.
    Texts follow_steps(const std::string& name, const std::vector<Step>& steps, Texts* all = nullptr) {
        auto tail = runinfo_.tailing_file(name);
        boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
        watchdog.async_wait([&tail](boost::system::error_code error) {
            if (!error) tail.close();
        });
        Texts shown;
        run([&]() -> boost::asio::awaitable<void> {
            for (const auto& step : steps) {
                append_file(scratch_ / name, step.append);
                std::string text;
                while (text.size() < step.expected.size()) {
                    auto more = co_await tail.next();
                    if (!more) co_return;
                    if (all) all->push_back(*more);
                    text += *more;
                }
                shown.push_back(text);
            }
        }());
        watchdog.cancel();
        return shown;
    }
    static std::function<bool(const Texts&)> until(const std::string& expected) {
        return [expected](const Texts& texts) {
            std::string all;
            for (const auto& text : texts) all += text;
            return all.size() >= expected.size();
        };
    }

    // A file of the run directory, where its follow starts from `start` showing the last
    // `line_offset` + 1 lines, and the record expected.
    struct TailCase {
        const char* name;
        std::int64_t start, line_offset;
        Json expected;
    };
    static Json tail_record(std::int64_t line, std::int64_t bytes, std::int64_t section) {
        return Json{{"start_line", line}, {"start_bytes", bytes}, {"section_start_bytes", section}};
    }
    template <std::size_t N>
    void expect_tail_starts(const TailCase (&cases)[N]) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.start));
            EXPECT_EQ(tail_start(c.name, c.start, c.line_offset).dump(), c.expected.dump());
        }
    }

    Scratch scratch_;
    RunInfoFileHandler runinfo_{scratch_.path.string()};
};

TEST(RunInfoFileHandler, TheSocketLiesInTheRunDirectoryAsGiven) {
    EXPECT_EQ(RunInfoFileHandler("runs/r1").socketpath, "runs/r1/reporter.sock");
    EXPECT_EQ(RunInfoFileHandler("/x/runinfo/r1/").socketpath, "/x/runinfo/r1/reporter.sock");
    EXPECT_EQ(RunInfoFileHandler("runs/r1").dir, "runs/r1");
    EXPECT_EQ(RunInfoFileHandler::_escape("a < b & c\n"), "a < b & c\n");
}

// A follow's output descriptor belongs to the descriptor object the loop waits on it with:
// one the loop cannot watch (here, one it watches already) is closed, not lost.
TEST(WatchedDescriptor, ADescriptorTheLoopCannotWatchIsClosedNotLost) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const os::UniqueFd write_end(ends[1]);
    const auto watched = watched_descriptor(os::UniqueFd(ends[0]));
    EXPECT_THROW(watched_descriptor(os::UniqueFd(ends[0])), boost::system::system_error);
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1) << "the refused descriptor is closed";
    watched->release(); // closed already
}

// The live listing's bounds lie where no real job reaches: a run directory of 25,000 small
// files in a few hundred folders is listed whole, as an archive's listing is (the bound's
// failure itself: Listing.FailsPastItsBoundOfEntriesOrBytes).
TEST_F(RunDirectory, ListingTakesALargeRunDirectoryWhole) {
    constexpr int folders = 250;
    constexpr int files = 100;
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = scratch_ / ("d" + std::to_string(f));
        fs::create_directory(folder);
        for (int i = 0; i < files; ++i) write_file(folder / ("f" + std::to_string(i)), "");
    }
    const Json listing = run(runinfo_.listdir());
    EXPECT_EQ(listing.size(), folders + folders * files);
    log::commands::FileHandler archive_like(scratch_.path.string());
    EXPECT_EQ(listing, run(archive_like.listdir()));
}

// The listing as JSON text is listdir's, byte for byte: links inside and out, a loop, left-out
// folders, names to escape and outside ASCII, a folder of its own; and it fails as listdir does.
TEST_F(RunDirectory, ListingTextIsTheListingAsJson) {
    file("TaskLog.Task-1", "log\n");
    file("logs/a.log", "a");
    file("logs/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.log", "unicode");
    file("logs/quote\"back\\slash\ttab", "");
    file("__pycache__/m.pyc", "x");
    file("taskresults/kept/z.txt", "z");
    file("sub/deeper/b.txt", "bb");
    fs::create_directory_symlink("logs", scratch_ / "in");
    fs::create_directory_symlink("taskresults/kept", scratch_ / "results");
    fs::create_symlink("logs/a.log", scratch_ / "to-a");
    fs::create_symlink("nowhere", scratch_ / "dangling");
    fs::create_symlink("loop-b", scratch_ / "loop-a");
    fs::create_symlink("loop-a", scratch_ / "loop-b");
    fs::create_directory_symlink("/proc/self", scratch_ / "out");
    for (const std::string folder : {"", ".", "logs", "sub", "sub/deeper/"}) {
        SCOPED_TRACE(folder);
        const Json listing = run(runinfo_.listdir(folder));
        const std::string text = run(runinfo_.listing_text(folder));
        EXPECT_EQ(text, dump_json(listing));
        EXPECT_EQ(parse_json(text), listing);
    }
    fs::create_directories(scratch_ / "empty");
    EXPECT_EQ(run(runinfo_.listing_text("empty")), "[]");
    EXPECT_THROW(run(runinfo_.listing_text("missing")), py::FileNotFoundError);
    EXPECT_THROW(run(runinfo_.listing_text("TaskLog.Task-1")), py::OSError);
    EXPECT_THROW(run(runinfo_.listing_text("../outside")), py::OSError);
}

TEST_F(RunDirectory, TailStartPointsAtTheLastLinesInBytes) {
    std::string thirty;
    std::vector<std::int64_t> starts;
    for (int i = 1; i <= 30; ++i) {
        starts.push_back(static_cast<std::int64_t>(thirty.size()));
        thirty += "line " + std::to_string(i) + " \xc3\xa9\n"; // two bytes, one character
    }
    file("thirty", thirty);
    file("five", "1\n2\n3\n4\n5");
    file("crlf", "a\r\nb\r\nc\r\n");
    file("empty", "");
    const TailCase cases[] = {
        {"thirty", 0, 20, tail_record(9, starts[9], 0)},
        {"thirty", starts[20], 20, tail_record(0, starts[20], starts[20])},
        {"thirty", starts[5], 3, tail_record(21, starts[26], starts[5])},
        {"thirty", 0, 0, tail_record(29, starts[29], 0)},
        {"five", 0, 20, tail_record(0, 0, 0)},
        {"five", 0, 0, tail_record(4, 8, 0)},   // the last line has no line end and still counts
        {"crlf", 0, 1, tail_record(1, 3, 0)},   // lines end at "\n", their "\r" counted in
        {"empty", 0, 20, tail_record(0, 0, 0)}, // a log just created can still be followed
        {"five", 9, 20, tail_record(0, 9, 9)},
        {"five", 100, 20, tail_record(0, 100, 100)},
    };
    expect_tail_starts(cases);
    EXPECT_EQ(tail_start((scratch_ / "five").string()), tail_record(0, 0, 0)); // absolute, inside
}

TEST_F(RunDirectory, TailStartFailures) {
    file("bad", "ok\n\xff\n");
    EXPECT_THROW(tail_start("missing"), py::FileNotFoundError);
    EXPECT_THROW(tail_start("bad"), py::ValueError);
    EXPECT_THROW(tail_start("bad", -1), py::ValueError);
    EXPECT_THROW(tail_start("bad", 0, -1), py::ValueError);
    write_file(scratch_.path.parent_path() / (scratch_.path.filename().string() + "-outside"), "secret\n");
    const std::string outside = "../" + scratch_.path.filename().string() + "-outside";
    EXPECT_THAT(failure<py::OSError>([&] { tail_start(outside); }), HasSubstr("Refused path outside the directory"));
    EXPECT_THAT(failure<py::OSError>([&] { tail_start("/etc/hostname"); }),
                HasSubstr("Refused path outside the directory"));
    fs::remove(scratch_.path.parent_path() / (scratch_.path.filename().string() + "-outside"));
}

// Lines far longer than the chunks the start is looked for in: every chunk boundary falls
// inside a line, and inside characters of two, three and four bytes.
TEST_F(RunDirectory, TailStartReadsLongLinesAcrossChunks) {
    const std::string endless(1 << 20, 'x');
    std::string wide = "x"; // one byte first, so that no chunk size splits only whole characters
    for (int i = 0; i < 100'000; ++i) wide += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // é € 😀
    const auto wide_line = static_cast<std::int64_t>(wide.size()) + 1;
    file("endless", "a\nb\n" + endless);
    file("wide", wide + "\n" + wide + "\n" + wide);
    const TailCase cases[] = {
        {"endless", 0, 0, tail_record(2, 4, 0)}, // a last line without an end, however long, counts
        {"endless", 0, 20, tail_record(0, 0, 0)},
        {"endless", 3, 1, tail_record(0, 3, 3)}, // from inside a line: the rest of it is a line
        {"endless", 5, 0, tail_record(0, 5, 5)},
        {"wide", 0, 0, tail_record(2, 2 * wide_line, 0)},
        {"wide", 0, 1, tail_record(1, wide_line, 0)},
        {"wide", wide_line, 5, tail_record(0, wide_line, wide_line)},
    };
    expect_tail_starts(cases);
}

TEST_F(RunDirectory, TailStartFailsOnBadTextFarIntoALongLine) {
    const std::string endless(1 << 20, 'x');
    struct Case {
        const char* what;
        std::string bytes, error;
    };
    const Case cases[] = {
        {"a byte that starts nothing", "ok\n" + endless + "\xff" + endless,
         "'utf-8' codec can't decode byte 0xff in position 1048579: invalid start byte"},
        {"a character broken off", endless + "\xe2\x82x\n",
         "'utf-8' codec can't decode byte 0xe2 in position 1048576: invalid continuation byte"},
        {"a character cut by the end of the file", endless + "\xf0\x9f\x98",
         "'utf-8' codec can't decode byte 0xf0 in position 1048576: unexpected end of data"},
        // The lead byte is the last of the first 4 MiB: it ends a chunk of any size that
        // divides that.
        {"a character broken off across a chunk boundary", std::string((4 << 20) - 1, 'x') + "\xc3x",
         "'utf-8' codec can't decode byte 0xc3 in position 4194303: invalid continuation byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file("bad", c.bytes);
        EXPECT_FAILS_WITH(tail_start("bad"), py::ValueError, c.error);
    }
}

// A line as long as the file is measured, not held: the viewer's memory stays as it is
// whatever the longest line of a followed file.
TEST_F(RunDirectory, TailStartHoldsNoLineInMemory) {
    constexpr std::int64_t size = 128 << 20;
    // Sparse: zeros are text without a line end, and nothing goes to the disk.
    fs::resize_file(file("endless", ""), size);
    std::ofstream peak("/proc/self/clear_refs");
    peak << "5" << std::flush; // the peak starts again from here
    ASSERT_TRUE(peak) << "the peak cannot be reset";
    const std::int64_t before = peak_resident_kib();
    ASSERT_GT(before, 0);
    EXPECT_EQ(tail_start("endless", 0, 0), (Json{{"start_line", 0}, {"start_bytes", 0}, {"section_start_bytes", 0}}));
    const std::int64_t grown_kib = peak_resident_kib() - before;
    EXPECT_LT(grown_kib * 1024, size / 8);
}

TEST_F(RunDirectory, AFollowStartsOneByteBeforeItsStartAndEndsWithTheConsumer) {
    file("log", "first line\nsecond line\n");
    EXPECT_EQ(follow("log", 0, until("first line\nsecond line\n")), Texts{"first line\nsecond line\n"});
    // tail counts bytes from 1: the line feed before the start comes first.
    EXPECT_EQ(follow("log", 11, until("\nsecond line\n")), Texts{"\nsecond line\n"});
    file("markup", "<b>&amp;</b>\n");
    EXPECT_EQ(follow("markup", 0, until("<b>&amp;</b>\n")), Texts{"<b>&amp;</b>\n"});
}

TEST(TailDecoder, HoldsBackOnlyTheStartOfACharacter) {
    struct Case {
        const char* what;
        Texts pieces, texts;
    };
    const Case cases[] = {
        {"line ends", {"a\r\nb\rc\n"}, {"a\nb\nc\n"}},
        {"a carriage return ending a piece, a line feed the next", {"a\r", "\nb"}, {"a\n", "b"}},
        {"two carriage returns across pieces", {"a\r", "\rb"}, {"a\n", "\nb"}},
        {"a carriage return, then half a character", {"a\r", "\xc3", "\xa9\r", "\n"}, {"a\n", "", "\xc3\xa9\n", ""}},
        {"a character in three pieces", {"\xe2", "\x82", "\xac!"}, {"", "", "\xe2\x82\xac!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::commands::TailDecoder decoder;
        Texts texts;
        for (const auto& piece : c.pieces) texts.push_back(decoder.decode(piece));
        EXPECT_EQ(texts, c.texts);
    }
    log::commands::TailDecoder decoder;
    EXPECT_THROW(decoder.decode("ok\xff"), py::ValueError);
}

TEST_F(RunDirectory, AGrowingFileShowsAllItHoldsAndItsUnfinishedLineContinues) {
    file("log", "");
    // Each write is read before the next: a piece of a line shows at once, and the next text
    // continues it; line ends arrive as "\n" only, also when a "\r\n" is split.
    const std::vector<Step> steps{
        {"first\nsecond\nLAST", "first\nsecond\nLAST"},
        {" continued\r", " continued\n"},
        {"\nwindows\r\nold mac\rsplit \xe2\x82", "windows\nold mac\nsplit "},
        {"\xac sign\n", "\xe2\x82\xac sign\n"},
    };
    EXPECT_EQ(follow_steps("log", steps), expected_of(steps));
}

TEST_F(RunDirectory, AnEndlessLineComesInBoundedPieces) {
    file("log", "");
    const std::string line(300 * 1024, 'x');
    const std::vector<Step> steps{{line, line}, {"\n", "\n"}};
    Texts texts;
    EXPECT_EQ(follow_steps("log", steps, &texts), expected_of(steps));
    EXPECT_GT(texts.size(), 3u);
    for (const auto& text : texts) EXPECT_LE(text.size(), TailingFile::MAX_TEXT + 16 * 1024);
}

TEST_F(RunDirectory, ABacklogWithinABatchComesInOneText) {
    std::string backlog;
    for (int i = 0; i < 40; ++i) backlog += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    file("log", backlog);
    EXPECT_EQ(follow("log", 0, until(backlog)), Texts{backlog});
}

// Output that waits is handed over text after text, bounded as ever, with no pause in
// between; the loop still serves its other work before each text.
TEST_F(RunDirectory, ALargeAppendPassesWithoutAPauseBetweenItsTexts) {
    file("log", "start\n");
    std::string appended;
    for (int i = 0; i < 400; ++i) appended += std::to_string(1000 + i) + std::string(95, 'x') + "\n"; // 100 bytes
    auto tail = runinfo_.tailing_file("log");
    Texts texts;
    std::int64_t paused = -1;
    int unserved = 0;
    run([&]() -> boost::asio::awaitable<void> {
        const auto first = co_await tail.next();
        EXPECT_EQ(first, "start\n");
        append_file(scratch_ / "log", appended);
        // All of it waits in the pipe (which holds 64 KiB) once `tail` has written it.
        const auto pids = tail_pids();
        EXPECT_EQ(pids.size(), 1u);
        const std::string pid = pids.empty() ? "0" : pids.front();
        EXPECT_TRUE(eventually([&] { return waiting_in_pipe(pid) == static_cast<int>(appended.size()); }));
        paused = tail.pauses();
        std::size_t arrived = 0;
        const auto served = std::make_shared<int>(0);
        for (int asked = 1; arrived < appended.size(); ++asked) {
            boost::asio::post(runtime::io(), [served] { ++*served; }); // other work of the loop
            auto text = co_await tail.next();
            if (!text) break;
            if (*served != asked) ++unserved;
            arrived += text->size();
            texts.push_back(std::move(*text));
        }
    }());
    EXPECT_EQ(tail.pauses(), paused);
    EXPECT_EQ(unserved, 0);
    // A batch of whole lines (328 lines of 100 characters cross 32 Ki), then the rest: two
    // messages to the client, not one for each KiB.
    EXPECT_EQ(texts, (Texts{appended.substr(0, 32800), appended.substr(32800)}));
}

// Output that comes while the follow pauses for want of it ends the pause: a writer faster
// than a pipe of output a pause is never kept waiting for the rest of one.
TEST_F(RunDirectory, OutputThatComesDuringAPauseIsTakenAtOnce) {
    file("log", "start\n");
    auto tail = runinfo_.tailing_file("log");
    tail.poll_pause = 24h; // only output can end a pause here
    boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
    watchdog.async_wait([&tail](boost::system::error_code error) {
        if (!error) tail.close();
    });
    std::optional<std::string> first, later;
    run([&]() -> boost::asio::awaitable<void> {
        first = co_await tail.next();
        // Appended once the follow pauses.
        const auto pauses = tail.pauses();
        auto append_in_the_pause = [&]() -> boost::asio::awaitable<void> {
            while (tail.pauses() == pauses) co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
            append_file(scratch_ / "log", "later\n");
        };
        boost::asio::co_spawn(runtime::io(), append_in_the_pause(), boost::asio::detached);
        later = co_await tail.next();
    }());
    watchdog.cancel();
    EXPECT_EQ(first, "start\n");
    EXPECT_EQ(later, "later\n");
}

// A program that prints each line in two writes, or a read that meets a write halfway: the
// follow reads the first piece and waits for the rest, and every text is whole lines. A last
// line that stays unfinished still comes once it has waited a pause for its end, and the text
// that ends it continues it.
TEST_F(RunDirectory, TextsAreWholeLinesAndAnUnfinishedOneComesAfterAPause) {
    file("log", "start\n");
    auto tail = runinfo_.tailing_file("log");
    tail.poll_pause = 24h; // only output ends a pause: a piece waits for its rest however long
    boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
    watchdog.async_wait([&tail](boost::system::error_code error) {
        if (!error) tail.close();
    });
    Texts pieces;
    std::string lines;
    for (int i = 0; i < 20; ++i) {
        pieces.push_back("line " + std::to_string(i) + " is written");
        pieces.push_back(" in two pieces\n");
        lines += pieces[pieces.size() - 2] + pieces.back();
    }
    Texts texts;
    std::optional<std::string> last, rest;
    std::int64_t pauses_held = -1; // taken between reading the last line and handing it over
    bool writing = true, followed = false;
    run([&]() -> boost::asio::awaitable<void> {
        texts.push_back((co_await tail.next()).value_or("(ended)"));
        // Each piece is appended once the follow has taken all before it and pauses for more.
        auto write_in_pieces = [&, pauses = tail.pauses()]() mutable -> boost::asio::awaitable<void> {
            for (const auto& piece : pieces) {
                while (tail.pauses() == pauses && !followed)
                    co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
                if (followed) break;
                append_file(scratch_ / "log", piece);
                pauses = tail.pauses();
            }
            writing = false;
        };
        boost::asio::co_spawn(runtime::io(), write_in_pieces(), boost::asio::detached);
        std::string all;
        while (all.size() < lines.size()) {
            auto text = co_await tail.next();
            if (!text) break;
            all += *text;
            texts.push_back(std::move(*text));
        }
        if (all.size() >= lines.size()) {
            // In the pipe before the follow looks: it reads the line at once, and holds it.
            tail.poll_pause = TailingFile::POLL_PAUSE;
            append_file(scratch_ / "log", "LAST");
            const auto pids = tail_pids();
            EXPECT_EQ(pids.size(), 1u);
            EXPECT_TRUE(eventually([&] { return waiting_in_pipe(pids.empty() ? "0" : pids.front()) == 4; }));
            const auto pauses = tail.pauses();
            last = co_await tail.next();
            pauses_held = tail.pauses() - pauses;
            append_file(scratch_ / "log", "ING goes on\n");
            rest = co_await tail.next();
        }
        followed = true;
        while (writing) co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
    }());
    watchdog.cancel();
    EXPECT_EQ(std::accumulate(texts.begin(), texts.end(), std::string()), "start\n" + lines);
    for (const auto& text : texts) EXPECT_TRUE(text.ends_with('\n')) << ::testing::PrintToString(text);
    EXPECT_EQ(last, "LAST");
    EXPECT_GE(pauses_held, 1);
    EXPECT_EQ(rest, "ING goes on\n");
}

// A line that keeps growing and never ends is not held for its end: it goes out as it stands
// once it has waited a pause's time, though each of its pieces ends a pause (a program that
// prints a dot at each step).
TEST_F(RunDirectory, ALineStillBeingWrittenShowsWhileItGrows) {
    file("log", "");
    auto tail = runinfo_.tailing_file("log");
    boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
    watchdog.async_wait([&tail](boost::system::error_code error) {
        if (!error) tail.close();
    });
    std::optional<std::string> shown;
    bool writing = true, followed = false;
    run([&]() -> boost::asio::awaitable<void> {
        // A dot whenever the follow pauses, until the line shows or the follow ends.
        auto dots = [&, pauses = tail.pauses()]() mutable -> boost::asio::awaitable<void> {
            for (;;) {
                while (tail.pauses() == pauses && !followed)
                    co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
                if (followed) break;
                append_file(scratch_ / "log", ".");
                pauses = tail.pauses();
            }
            writing = false;
        };
        boost::asio::co_spawn(runtime::io(), dots(), boost::asio::detached);
        shown = co_await tail.next();
        followed = true;
        while (writing) co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
    }());
    watchdog.cancel();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->empty());
    EXPECT_EQ(*shown, std::string(shown->size(), '.'));
    EXPECT_LT(shown->size(), TailingFile::MAX_TEXT); // not let out by its bound
}

// The child ends (it is killed) while the follow holds a line whose end has not come: the
// line is the file's last, and still comes before the follow ends.
TEST_F(RunDirectory, AnUnfinishedLineComesWhenTheChildEnds) {
    file("log", "done\nLAST");
    auto tail = runinfo_.tailing_file("log");
    tail.poll_pause = 24h; // the line waits for its end, or the child's
    boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
    watchdog.async_wait([&tail](boost::system::error_code error) {
        if (!error) tail.close();
    });
    Texts texts;
    run([&]() -> boost::asio::awaitable<void> {
        texts.push_back((co_await tail.next()).value_or("(ended)"));
        const auto pids = tail_pids();
        EXPECT_EQ(pids.size(), 1u);
        if (pids.empty()) co_return;
        ::kill(std::stoi(pids.front()), SIGKILL);
        // Gone, its output closed, before the follow looks again.
        EXPECT_TRUE(eventually([&] {
            std::ifstream stat("/proc/" + pids.front() + "/stat");
            std::string pid, comm, state;
            return stat >> pid >> comm >> state && state == "Z";
        }));
        while (auto text = co_await tail.next()) texts.push_back(std::move(*text));
    }());
    watchdog.cancel();
    EXPECT_EQ(texts, (Texts{"done\n", "LAST"}));
}

// Lines "PREFIX N" for N from FROM on, COUNT of them, with `fill` dots after the prefix: each
// ends with its own number.
std::string numbered(const std::string& prefix, int from, int count, std::size_t fill = 0) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += prefix + std::string(fill, '.') + " " + std::to_string(i) + "\n";
    return text;
}

// A log rotated by copy and truncate while its follow is held back: the consumer takes no text
// and the child waits on a full pipe, and the file, cut back, is written past the child's place
// again before the consumer comes back. The follow starts again at the file's start (an empty
// text) and brings the new file whole, with no line that joins old and new text; a file that
// only grew meanwhile goes on where it was.
TEST_F(RunDirectory, AFileCutBackWhileItsFollowIsHeldBackIsFollowedAgainFromItsStart) {
    // About 1 MiB, far more than the pipe holds; no stretch of it is the stretch a byte
    // further on, so that a place counted wrongly shows.
    const std::string old = numbered("old", 0, 100'000);
    const struct {
        const char* what;
        std::int64_t start;
        bool cut;
    } cases[] = {{"from the start", 0, true}, {"from inside the file", 1001, true}, {"not cut", 1001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = file("log", old);
        auto tail = runinfo_.tailing_file("log", c.start);
        boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
        watchdog.async_wait([&tail](boost::system::error_code error) {
            if (!error) tail.close();
        });
        Texts texts;
        std::string now; // what the file holds once the consumer comes back
        run([&]() -> boost::asio::awaitable<void> {
            texts.push_back((co_await tail.next()).value_or("(ended)"));
            const auto pids = tail_pids();
            EXPECT_EQ(pids.size(), 1u);
            const std::string pid = pids.empty() ? "0" : pids.front();
            EXPECT_TRUE(eventually([&] { return held_back(pid); }));
            const std::int64_t place = read_position(pid, path);
            EXPECT_GT(place, 0);
            // 200 lines, together longer than the file was where the child holds.
            const std::string fresh = numbered("new", 0, 200, static_cast<std::size_t>(place / 200));
            if (c.cut) {
                write_file(path, now = fresh);
            } else {
                append_file(path, fresh);
                now = old + fresh;
            }
            std::string all;
            while (!all.ends_with(" 199\n")) { // the last of them
                auto text = co_await tail.next();
                if (!text) break;
                all += *text;
                texts.push_back(std::move(*text));
            }
        }());
        watchdog.cancel();
        const auto restart = std::find(texts.begin(), texts.end(), "");
        const std::string before = std::accumulate(texts.begin(), restart, std::string());
        const std::string after = std::accumulate(restart, texts.end(), std::string());
        const std::string from_start = old.substr(static_cast<std::size_t>(std::max<std::int64_t>(c.start - 1, 0)));
        if (c.cut) {
            ASSERT_NE(restart, texts.end()) << "no new start";
            EXPECT_EQ(std::count(texts.begin(), texts.end(), ""), 1);
            EXPECT_TRUE(from_start.starts_with(before)) << "the old text with other bytes in it";
            EXPECT_EQ(after, now); // the new file whole, from its start
        } else {
            EXPECT_EQ(restart, texts.end());
            EXPECT_EQ(before, now.substr(static_cast<std::size_t>(std::max<std::int64_t>(c.start - 1, 0))));
        }
        tail.close();
        EXPECT_TRUE(no_tail_left());
    }
}

// A cut that the child sees happen: it reads the file from its start again and says so, and
// the follow starts again with a child of its own: the new text never continues a line that
// the old text left unfinished. That line comes before the new start, whether it had gone out
// already or was still waiting for its end.
TEST_F(RunDirectory, ACutThatTheChildSeesStartsTheFollowAgainToo) {
    const struct {
        const char* what;
        std::chrono::milliseconds poll_pause;
        std::string cut_after; // the text that has come when the file is cut
    } cases[] = {{"the unfinished line shown", TailingFile::POLL_PAUSE, "first\nunfinished"},
                 {"the unfinished line waiting for its end", 24h, "first\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file("log", "first\nunfinished");
        auto tail = runinfo_.tailing_file("log");
        tail.poll_pause = c.poll_pause;
        boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
        watchdog.async_wait([&tail](boost::system::error_code error) {
            if (!error) tail.close();
        });
        Texts texts;
        run([&]() -> boost::asio::awaitable<void> {
            std::string all;
            while (all.size() < c.cut_after.size()) {
                auto text = co_await tail.next();
                if (!text) co_return;
                all += *text;
                texts.push_back(std::move(*text));
            }
            write_file(scratch_ / "log", "n1\nn2\n"); // shorter than the child's place: it sees the cut
            all.clear(); // the unfinished line, if it waits still, and the new start come first
            while (!all.ends_with("n1\nn2\n") && all.size() < 100) {
                auto text = co_await tail.next();
                if (!text) co_return;
                all += *text;
                texts.push_back(std::move(*text));
            }
        }());
        watchdog.cancel();
        const auto restart = std::find(texts.begin(), texts.end(), "");
        ASSERT_NE(restart, texts.end()) << "no new start: " << ::testing::PrintToString(texts);
        EXPECT_EQ(std::accumulate(texts.begin(), restart, std::string()), "first\nunfinished");
        EXPECT_EQ(std::accumulate(restart, texts.end(), std::string()), "n1\nn2\n");
        tail.close();
        EXPECT_TRUE(no_tail_left());
    }
}

// A log rotated by copy and truncate while it is followed: `tail` has brought the old file's
// last lines, then says that the file was cut and brings the new file from its start, before
// the follow reads any of it, whether the follow waits for output meanwhile or its consumer is
// away. The old lines still come, then the new start, then the new file: nothing that `tail`
// read before the cut is lost, and no text joins old and new.
TEST_F(RunDirectory, TheOldFilesLinesThatCameBeforeACutAreKept) {
    const std::string old = numbered("old", 0, 50), fresh = numbered("new", 0, 2);
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "while the follow waits for output" : "while its consumer is away");
        const fs::path path = file("log", "first\n");
        auto tail = runinfo_.tailing_file("log");
        boost::asio::steady_timer watchdog(runtime::io(), hang_bound);
        watchdog.async_wait([&tail](boost::system::error_code error) {
            if (!error) tail.close();
        });
        // Blocks the loop, so that the follow reads nothing meanwhile, until `tail` has written
        // the old lines and, having seen the cut, the new file.
        const auto rotate = [&] {
            const auto pids = tail_pids();
            EXPECT_EQ(pids.size(), 1u);
            const std::string pid = pids.empty() ? "0" : pids.front();
            append_file(path, old);
            EXPECT_TRUE(eventually([&] { return waiting_in_pipe(pid) == static_cast<int>(old.size()); }));
            write_file(path, fresh); // shorter than the child's place: it sees the cut
            EXPECT_TRUE(
                eventually([&] { return waiting_in_pipe(pid) == static_cast<int>(old.size() + fresh.size()); }));
        };
        Texts texts;
        run([&]() -> boost::asio::awaitable<void> {
            texts.push_back((co_await tail.next()).value_or("(ended)"));
            if (waiting) {
                const auto pauses = tail.pauses();
                auto rotate_in_the_pause = [&]() -> boost::asio::awaitable<void> {
                    while (tail.pauses() == pauses)
                        co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
                    rotate();
                };
                boost::asio::co_spawn(runtime::io(), rotate_in_the_pause(), boost::asio::detached);
            } else {
                rotate();
            }
            std::string after;
            bool restarted = false;
            while (after != fresh) {
                auto text = co_await tail.next();
                if (!text) break;
                if (restarted) after += *text;
                restarted = restarted || text->empty();
                texts.push_back(std::move(*text));
            }
        }());
        watchdog.cancel();
        const auto restart = std::find(texts.begin(), texts.end(), "");
        ASSERT_NE(restart, texts.end()) << "no new start: " << ::testing::PrintToString(texts);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), ""), 1);
        EXPECT_EQ(std::accumulate(texts.begin(), restart, std::string()), "first\n" + old);
        EXPECT_EQ(std::accumulate(restart, texts.end(), std::string()), fresh);
        tail.close();
        EXPECT_TRUE(no_tail_left());
    }
}

TEST_F(RunDirectory, AFollowOfAMissingFileEndsWithoutText) {
    EXPECT_EQ(follow("missing", 0, [](const Texts&) { return false; }), Texts{});
}

TEST_F(RunDirectory, ANameOutsideTheRunDirectoryIsRefusedAndStartsNoChild) {
    auto tail = runinfo_.tailing_file("../../etc/passwd");
    EXPECT_THROW(run(tail.next()), py::OSError);
    EXPECT_EQ(tail_children(), 0);
    EXPECT_EQ(run(tail.next()), std::nullopt);
}

TEST_F(RunDirectory, ClosingAWaitingFollowEndsItsChild) {
    file("log", "quiet\n");
    auto out = std::make_shared<logging::StringStream>();
    logging::set_stdout_stream(out);
    // A close may come in the first pause after a text or in a later one.
    for (const auto delay : {100ms, 300ms}) {
        auto tail = runinfo_.tailing_file("log");
        std::optional<std::string> first, after;
        run([&]() -> boost::asio::awaitable<void> {
            first = co_await tail.next();
            EXPECT_EQ(tail_children(), 1);
            boost::asio::steady_timer later(runtime::io(), delay);
            later.async_wait([&](boost::system::error_code) { tail.close(); });
            after = co_await tail.next(); // waits for output that never comes
        }());
        EXPECT_EQ(first, "quiet\n");
        EXPECT_EQ(after, std::nullopt) << delay.count();
        EXPECT_TRUE(no_tail_left());
    }
    logging::set_stdout_stream(nullptr);
    EXPECT_EQ(out->str(), ""); // no read of the pipe that went with the child
}

TEST_F(RunDirectory, OutputThatIsNotUtf8EndsTheFollowWithAPrintedLine) {
    file("log", "fine\n\xff\n");
    auto out = std::make_shared<logging::StringStream>();
    logging::set_stdout_stream(out);
    const Texts texts = follow("log", 0, [](const Texts&) { return false; });
    logging::set_stdout_stream(nullptr);
    EXPECT_EQ(texts, Texts{});
    EXPECT_EQ(out->str(), "'utf-8' codec can't decode byte 0xff in position 5: invalid start byte\n");
}

TEST_F(RunDirectory, EverySpellingOfAFileResolvesToOnePath) {
    const auto log = file("TaskLog.Task-1", "x\n");
    fs::create_symlink(log, scratch_ / "link");
    const std::string canonical = fs::canonical(log).string();
    const std::vector<std::string> spellings{"TaskLog.Task-1",    "./TaskLog.Task-1", "././TaskLog.Task-1",
                                             ".//TaskLog.Task-1", log.string(),       "link"};
    for (const auto& name : spellings) EXPECT_EQ(run(runinfo_.resolve(name)), canonical) << name;
    EXPECT_EQ(run(runinfo_.resolve("./missing")), (fs::canonical(scratch_.path) / "missing").string());
    for (const char* outside : {"../x", "/etc/hostname"})
        EXPECT_THROW(run(runinfo_.resolve(outside)), py::OSError) << outside;
}

TEST_F(RunDirectory, WindowsTakeTheReportersAbsolutePathsInsideTheRunDirectory) {
    const auto log = file("TaskLog.Task-1", "one\ntwo\n");
    fs::create_directory_symlink(scratch_.path, scratch_ / "alias");
    const std::string through_link = (scratch_ / "alias" / "TaskLog.Task-1").string();
    EXPECT_EQ(run(runinfo_.read_lines(through_link))["file_content"], "one\ntwo\n");
    EXPECT_EQ(run(runinfo_.read_bytes(log.string(), 4))["file_content"], "two\n");
    EXPECT_THROW(run(runinfo_.read_bytes("/etc/hostname")), py::OSError);
}

} // namespace
} // namespace tevik::testing
