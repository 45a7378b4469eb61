/*
 * Tests the archive's extraction and reading side. Archive::create gives each archive a private
 * temporary directory that is removed with it; extract_archive unpacks the whole zip once, even
 * under concurrent calls, and keeps every member inside that directory; release drops the
 * archive's entries from a shared memo. read_bytes yields a character window inside a byte span
 * and read_lines a slice of the span's lines, both as count and file_content, and both refuse
 * paths outside the directory. Helpers are checked against plain references: copy_span_text
 * against read_bytes, SpanBlocks against SpanLines, and the memo's line index against
 * expected_lines.
 */
#include "tevik/log/commands/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/zip/reader.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::Archive;
using namespace tevik::testing;
namespace py = tevik::py;

// Extremes for the overflow and underflow cases of positions and slice bounds.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// scratch_ aliases scratch_dir_.path. It is declared after scratch_dir_, so the reference binds to
// an already constructed member.
class ArchiveLog : public ::testing::Test {
protected:
    std::vector<std::string> logged() const { return log_.messages(); }

    CapturedLog log_{"tevik.log.commands.archive"};
    Scratch scratch_dir_;
    const fs::path& scratch_ = scratch_dir_.path;
};

// create takes any path without opening it. The directory is made at once: absolute, named with
// the tevik.logviewer. prefix, and with owner read, write and execute permissions only.
TEST(ArchiveDirectory, NewArchiveOwnsAnEmptyTemporaryDirectoryUntilDestroyed) {
    auto archive = Archive::create("not-a-zip.txt");
    const std::string dir = archive->dir;
    EXPECT_EQ(archive->file, "not-a-zip.txt");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::path(dir).is_absolute());
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("tevik.logviewer."));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(archive->_uncompressed);
    EXPECT_EQ(archive->results, nullptr);
    // A nested file shows that destroying the archive removes the directory with all its contents.
    write_file(fs::path(dir) / "sub" / "file", "x");
    archive.reset();
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ArchiveLog, ConcurrentCallsExtractOnceAndMembersStayInside) {
    const auto zip = scratch_ / "job.zip";
    // Members that name parent directories or absolute paths have their .. components and leading
    // slash dropped, not resolved. So ../escape.txt lands as escape.txt and c/../../x.txt as
    // c/x.txt, both inside the directory.
    write_zip(zip, {{"TaskLog.Task-1", "log\n"},
                    {"sub/a.txt", "a"},
                    {"../escape.txt", "e"},
                    {"/abs.txt", "b"},
                    {"c/../../x.txt", "x"}});
    auto archive = Archive::create(zip.string());
    std::vector<tevik::runtime::Task<void>> calls;
    // Two extractions started together; a single logged extract message shows that one run served
    // both.
    calls.push_back(archive->extract_archive());
    calls.push_back(archive->extract_archive());
    run(tevik::runtime::gather_or_throw(std::move(calls)));

    EXPECT_TRUE(archive->_uncompressed);
    EXPECT_EQ(logged(), std::vector<std::string>{"extract all job.zip"});
    for (const char* name : {"TaskLog.Task-1", "sub/a.txt", "escape.txt", "abs.txt", "c/x.txt"})
        EXPECT_TRUE(fs::is_regular_file(fs::path(archive->dir) / name)) << name;
    EXPECT_FALSE(fs::exists(scratch_ / "escape.txt"));

    // Once _uncompressed is set, a further call extracts nothing and logs nothing.
    run(archive->extract_archive());
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(ArchiveLog, FailedExtractionLeavesTheMarkUnsetAndIsRetried) {
    const auto zip = scratch_ / "job.zip";
    write_file(zip, "this is no zip");
    auto archive = Archive::create(zip.string());
    // A path inside the directory whose member is not there yet, so read_lines must first extract
    // the zip.
    const auto log = archive->dir + "/TaskLog.Task-1";
    EXPECT_THROW(run(archive->read_lines(log)), tevik::zip::Error);
    EXPECT_FALSE(archive->_uncompressed);
    EXPECT_TRUE(logged().empty()); // the zip did not even open

    // The zip is replaced at the same path. Because the failed run left _uncompressed false, this
    // call extracts again and counts two lines.
    write_zip(zip, {{"TaskLog.Task-1", "one\ntwo\n"}});
    EXPECT_EQ(run(archive->read_lines(log)), (Json{{"count", 2}, {"file_content", "one\ntwo\n"}}));
    EXPECT_TRUE(archive->_uncompressed);
    EXPECT_EQ(logged(), std::vector<std::string>{"extract all job.zip"});
}

// What the shared memo noted of an archive's extracted files goes with its extraction folder.
TEST_F(ArchiveLog, ReleasingAnArchiveForgetsItsExtractedFilesInTheSharedMemo) {
    // Both archives share one memo and hold identical contents, so each accounts for half of its
    // usage.
    const auto memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    std::vector<std::shared_ptr<Archive>> archives;
    for (const char* name : {"one.zip", "two.zip"}) {
        write_zip(scratch_ / name, {{"TaskLog.Task-1", "log\n"}, {"sub/a.txt", "a"}});
        archives.push_back(Archive::create((scratch_ / name).string()));
        archives.back()->memo = memo;
        run(archives.back()->extract_archive());
    }
    const std::string one = archives[0]->dir;
    const std::string two = archives[1]->dir;
    ASSERT_NE(memo->written_as(one + "/sub/a.txt"), nullptr);
    const std::size_t both = memo->used();

    // release forgets only the first archive's paths; the second archive's entries and half of the
    // usage remain.
    archives[0]->release();
    for (const char* name : {"TaskLog.Task-1", "sub/a.txt"}) {
        EXPECT_EQ(memo->written_as(one + "/" + name), nullptr) << name;
        EXPECT_NE(memo->written_as(two + "/" + name), nullptr) << name;
    }
    EXPECT_EQ(memo->used(), both / 2);
}

TEST_F(ArchiveLog, MissingZipFailsAsMissingFile) {
    auto archive = Archive::create((scratch_ / "gone.zip").string());
    // A zip that does not exist fails as a missing file, not as a zip error, and leaves the
    // archive unextracted.
    EXPECT_THROW(run(archive->extract_archive()), py::FileNotFoundError);
    EXPECT_FALSE(archive->_uncompressed);
}

// "line one\n" (9), "line two\n" (9), "third line\n" (11): 29 bytes.
const std::string kLog = "line one\nline two\nthird line\n";
// "héllo wörld\n": 14 bytes, 12 characters.
const std::string kUni = "h\xc3\xa9llo w\xc3\xb6rld\n";

class Windows : public ::testing::Test {
protected:
    // Six files under the extraction directory: 29 bytes of lines; two-byte characters; a first
    // line of three characters in five bytes; CRLF ends; a last line without its end; and an
    // invalid byte sequence on the second line.
    ExtractedArchive files{{{"log", kLog},
                            {"uni", kUni},
                            {"lines2", "\xc3\xa9\xc3\xa9\nab\ncd\n"},
                            {"crlf", "a\r\nb\r\n"},
                            {"nolf", "x\ny"},
                            {"bad", "ok\n\xff\xfe\n"}}};
    // read_bytes through the archive: a span of log_size bytes starting at log_start, then a
    // window starting offset bytes into the span and holding at most limit characters.
    Json bytes(const std::string& name, std::int64_t log_start, std::int64_t log_size, std::int64_t offset,
               std::int64_t limit) {
        return run(files.archive->read_bytes(files.path(name), log_start, log_size, offset, limit));
    }
    // read_lines through the archive. offset and limit must come together, and the defaults read
    // from the start of the file to its end.
    Json lines(const std::string& name, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
               std::int64_t log_start = 0, std::int64_t log_size = -1) {
        return run(files.archive->read_lines(files.path(name), offset, limit, log_start, log_size));
    }
};

// The Json both readers answer with: a count and the window's text.
Json window(std::int64_t count, const std::string& content) {
    return Json{{"count", count}, {"file_content", content}};
}

TEST_F(Windows, CharacterWindowPlacesOffsetInTheSpanAndCountsCharacters) {
    struct Case {
        const char* file;
        std::int64_t log_start, log_size, offset, limit;
        Json expected;
    };
    // count is the span's size in bytes, and a log_size of 0 or -1 makes the span as large as the
    // file. offset is a byte position in the span, and limit counts characters, with 0 or -1
    // reading to the span's end. For example, uni with span 5 and offset 3 keeps bytes 3 and 4,
    // "ll", while limit 2 from 0 takes h and one two-byte character.
    const Case cases[] = {
        {"log", 0, -1, 0, 0, window(29, kLog)},
        {"log", 0, 0, 0, 0, window(29, kLog)},
        // A span without size is as large as the file, counted from log_start.
        {"log", 9, -1, 0, 0, window(29, "line two\nthird line\n")},
        {"log", 9, 9, 0, 0, window(9, "line two\n")},
        {"log", 9, 9, 5, 100, window(9, "two\n")},
        {"log", 0, -1, 0, 4, window(29, "line")},
        {"log", 0, -1, 3, -1, window(29, kLog.substr(3))},
        {"log", 0, 29, 29, 10, nullptr},
        {"log", 0, -1, 40, 0, nullptr},
        // Past the end of the file inside a larger declared span: nothing to read.
        {"log", 100, 50, 0, 0, window(50, "")},
        {"uni", 0, -1, 0, 0, window(14, kUni)},
        {"uni", 0, -1, 0, 2, window(14, "h\xc3\xa9")},
        {"uni", 0, 5, 3, 100, window(5, "ll")},
        // Beyond the span the file is not even opened.
        {"missing", 0, 20, 25, 1, nullptr},
    };
    // An offset at or past the span's end, such as 29 in a 29-byte span or 40 in a span as large
    // as the file, yields null rather than an empty window.
    for (const auto& c : cases)
        EXPECT_EQ(bytes(c.file, c.log_start, c.log_size, c.offset, c.limit), c.expected)
            << c.file << " " << c.log_start << " " << c.log_size << " " << c.offset << " " << c.limit;
}

TEST_F(Windows, CharacterWindowFailures) {
    EXPECT_THROW(bytes("uni", 2, -1, 0, 5), py::ValueError);  // inside a character
    EXPECT_THROW(bytes("log", -1, -1, 0, 0), py::ValueError); // negative position
    // kMax as start plus an offset of 1 fails as OverflowError; the kMin-based offsets fail as
    // ValueError.
    EXPECT_THROW(bytes("log", 0, -1, kMin, 0), py::ValueError);
    EXPECT_THROW(bytes("log", kMax, -1, 1, 0), py::OverflowError);
    EXPECT_THROW(bytes("log", 0, kMax, kMin + 1, 5), py::ValueError);
    // Invalid UTF-8 in the span and a missing file fail both with and without a declared span
    // size.
    EXPECT_THROW(bytes("bad", 0, -1, 0, 0), py::ValueError);
    EXPECT_THROW(bytes("missing", 0, -1, 0, 0), py::FileNotFoundError);
    EXPECT_THROW(bytes("missing", 0, 10, 0, 0), py::FileNotFoundError);
}

TEST_F(Windows, ASpanCopiedInPiecesJoinsIntoTheWholeSpansWindow) {
    using tevik::log::commands::copy_span_text;
    struct Case {
        const char* file;
        std::int64_t log_start, log_size;
    };
    const Case cases[] = {{"log", 0, -1}, {"log", 9, -1}, {"log", 9, 9},    {"log", 100, 50}, {"uni", 0, -1},
                          {"uni", 0, 5},  {"uni", 3, 4},  {"lines2", 0, 6}, {"nolf", 0, 0},   {"log", 29, 0}};
    for (const auto& c : cases) {
        // The window read whole, with no offset or limit, is the reference that every piece size
        // must rebuild.
        const Json whole = bytes(c.file, c.log_start, c.log_size, 0, 0);
        // Pieces of a few bytes, so that characters of two bytes fall across their bounds.
        for (const std::size_t piece_bytes : {4, 5, 7}) {
            std::string joined;
            std::size_t largest = 0;
            const auto sink = [&](std::string_view piece) {
                joined += piece;
                largest = std::max(largest, piece.size());
            };
            const bool copied =
                copy_span_text(files.archive->dir, files.path(c.file), c.log_start, c.log_size, sink, piece_bytes);
            const std::string label = std::string(c.file) + " " + std::to_string(c.log_start) + " " +
                                      std::to_string(c.log_size) + " in pieces of " + std::to_string(piece_bytes);
            // copy_span_text reports false exactly where read_bytes would answer null, and in that
            // case delivers nothing.
            EXPECT_EQ(copied, !whole.is_null()) << label;
            EXPECT_EQ(joined, whole.is_null() ? "" : whole["file_content"].get<std::string>()) << label;
            EXPECT_LE(largest, piece_bytes) << label;
        }
    }
    const auto copy = [&](const std::string& name, std::int64_t log_size) {
        copy_span_text(
            files.archive->dir, files.path(name), 0, log_size, [](std::string_view) {}, 4);
    };
    // The decoding failure names the byte and its position in the span: 0xff follows "ok" and its
    // newline, so it sits at position 3.
    EXPECT_FAILS_WITH(copy("bad", -1), py::ValueError,
                      "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
    EXPECT_THROW(copy("missing", 10), py::FileNotFoundError);
    // A path outside the archive's directory fails as OSError rather than being read.
    EXPECT_THROW(copy_span_text(files.archive->dir, "/etc/passwd", 0, -1, [](std::string_view) {}), py::OSError);
}

TEST_F(Windows, LineWindowReadsWholeLinesUntilTheSpanIsExceeded) {
    struct Case {
        const char* file;
        std::optional<std::int64_t> offset, limit;
        std::int64_t log_start, log_size;
        Json expected;
    };
    // count is the number of lines read from the span. Lines are taken from log_start until their
    // characters exceed log_size, and 0 or -1 reads to the end. So size 8 stops after line one (9
    // > 8), while size 9 reads on to line two (18 > 9). offset and limit then select
    // lines[offset:offset + limit].
    const Case cases[] = {
        {"log", {}, {}, 0, -1, window(3, kLog)},
        {"log", {}, {}, 9, 0, window(2, "line two\nthird line\n")},
        {"log", {}, {}, 0, 8, window(1, "line one\n")},
        // A span that ends exactly at a line end also yields the next line.
        {"log", {}, {}, 0, 9, window(2, "line one\nline two\n")},
        {"log", {}, {}, 0, 18, window(3, kLog)},
        {"log", 1, 1, 0, -1, window(3, "line two\n")},
        {"log", 1, 10, 0, -1, window(3, "line two\nthird line\n")},
        {"log", 5, 2, 0, -1, window(3, "")},
        {"log", 0, 0, 0, -1, window(3, "")},
        // Negative indices count from the end, as in a slice.
        {"log", -1, 5, 0, -1, window(3, "third line\n")},
        {"log", -2, 1, 0, -1, window(3, "line two\n")},
        {"log", 0, -1, 0, -1, window(3, "line one\nline two\n")},
        {"log", -10, 8, 0, -1, window(3, "line one\n")}, // [-10:-2]
        {"log", -1, 1, 0, -1, window(3, "")},            // stop 0 lies before start 2
        {"log", kMax, kMax, 0, -1, window(3, "")},
        // Sizes count characters: the first line has 3 characters in 5 bytes.
        {"lines2", {}, {}, 0, 3, window(2, "\xc3\xa9\xc3\xa9\nab\n")},
        {"crlf", {}, {}, 0, -1, window(2, "a\r\nb\r\n")},
        {"crlf", 1, 1, 0, -1, window(2, "b\r\n")},
        {"nolf", 1, 1, 0, -1, window(2, "y")},
        {"log", {}, {}, 1000, -1, window(0, "")},
    };
    // A start past the file reads no line at all and gives count 0.
    for (const auto& c : cases)
        EXPECT_EQ(lines(c.file, c.offset, c.limit, c.log_start, c.log_size), c.expected)
            << c.file << " " << c.offset.value_or(-999) << " " << c.limit.value_or(-999) << " " << c.log_start << " "
            << c.log_size;
}

TEST_F(Windows, LineWindowFailures) {
    // offset and limit must be given together; either one alone fails as TypeError.
    EXPECT_THROW(lines("log", 1, {}), py::TypeError);
    EXPECT_THROW(lines("log", {}, 1), py::TypeError);
    EXPECT_THROW(lines("log", {}, {}, -1), py::ValueError);
    EXPECT_THROW(lines("bad", {}, {}), py::ValueError);
    EXPECT_THROW(lines("bad", 0, 1), py::ValueError);  // the whole span is decoded
    EXPECT_THROW(lines("bad", 1, {}), py::ValueError); // before the window step
    EXPECT_THROW(lines("missing", {}, {}), py::FileNotFoundError);
    // An empty path fails as a missing file rather than as a path outside the directory.
    EXPECT_THROW(run(files.archive->read_lines("")), py::FileNotFoundError);
}

TEST_F(Windows, PathsLeadingOutsideTheDirectoryAreUnreadable) {
    // A file beside the extraction directory, reached below through absolute, parent, symlink,
    // sibling-prefix and relative paths.
    const fs::path outside = fs::path(files.archive->dir).parent_path() / "tevik-outside-test.log";
    write_file(outside, "secret\n");
    fs::create_symlink(outside, files.path("link.log"));
    fs::create_directories(files.path("sub"));
    const std::string dir = files.archive->dir;
    // dir + "/sub/../log" is refused even though it would resolve inside, and dir + "x/log" shares
    // the directory's prefix without being inside it.
    for (const std::string& path : {outside.string(), dir + "/../tevik-outside-test.log", dir + "/sub/../log",
                                    dir + "/link.log", dir + "x/log", std::string("log")}) {
        auto refused = [&](auto&& call) {
            EXPECT_EQ(failure_kind(call), "OSError") << path; // refused, not missing
            // The refusal message quotes the path as it was given.
            EXPECT_NE(failure<py::OSError>(call).find(path), std::string::npos) << path;
        };
        refused([&] { run(files.archive->read_bytes(path)); });
        refused([&] { run(files.archive->read_lines(path)); });
    }
    fs::remove(outside);
    files.add("sub/inner.log", "inner\n");
    // Plain inner paths are read normally, also with a doubled slash.
    EXPECT_EQ(run(files.archive->read_lines(dir + "/sub/inner.log")), window(1, "inner\n"));
    EXPECT_EQ(run(files.archive->read_bytes(dir + "//sub/inner.log")), window(6, "inner\n"));
}

// What a span reader gives: its lines joined, and the failure that ended it ("" for none).
struct SpanRead {
    std::string text;
    std::string failure;
    bool operator==(const SpanRead&) const = default;
};

// Lets gtest print both fields when two reads differ.
std::ostream& operator<<(std::ostream& out, const SpanRead& read) {
    return out << testing::PrintToString(read.text) << " / " << read.failure;
}

// Opens path as a text file, seeks to byte log_start and lets next fill the text. Any exception is
// kept as its description, so a reader's failure is compared just like its text.
template <class Reader>
SpanRead read_span(const std::string& path, std::int64_t log_start, std::int64_t log_size, Reader next) {
    SpanRead read;
    try {
        py::TextFile file(path);
        file.seek(log_start);
        next(file, log_size, read.text);
    } catch (const std::exception& error) {
        read.failure = py::describe(error);
    }
    return read;
}

TEST_F(Windows, SpanBlocksGiveTheLinesOfSpanLines) {
    using tevik::log::commands::SpanBlocks;
    using tevik::log::commands::SpanLines;
    // Extra files: one mixing CRLF, multi-byte text, an empty line, a 40-byte line and no final
    // newline, and one whose invalid byte comes after three good lines.
    files.add("mixed", "ab\r\n\xc3\xa9t\xc3\xa9\n\nlong line of text\nx\n" + std::string(40, 'y') + "\nend");
    files.add("late_bad", "one\ntwo\nthree\n\xff bad\nfour\n");
    const std::int64_t hints[] = {-1, 0, 1, 3, 4, 5, 9, 12, 20, 60, 1000};
    for (const char* name : {"log", "uni", "lines2", "crlf", "nolf", "bad", "mixed", "late_bad"}) {
        const std::string path = files.path(name);
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        // Every start byte, including those inside a multi-byte character, and every hint from -1
        // to beyond the file size.
        for (std::int64_t start = 0; start <= size; ++start) {
            for (const std::int64_t hint : hints) {
                // Lines longer than `longest` come cut, their "\n" kept.
                const std::pair<std::size_t, std::size_t> sizes[] = {{1, 3}, {7, 7}, {4096, 1 << 20}};
                for (const auto& [block, longest] : sizes) {
                    const SpanRead expected = read_span(path, start, hint, [longest](auto& file, auto hint, auto& out) {
                        SpanLines lines(file, hint);
                        // The reference reads one line at a time until a read takes no bytes. A
                        // cut line's text comes without the newline it ended with, so the newline
                        // is added back to match the kept "\n".
                        for (py::LineRead line; (line = lines.next(out, longest)).bytes > 0;)
                            if (line.cut && line.ended) out += '\n';
                    });
                    const SpanRead got =
                        read_span(path, start, hint, [block, longest](auto& file, auto hint, auto& out) {
                            // SpanBlocks hands back joined lines on each call, until an empty
                            // string ends the span.
                            SpanBlocks blocks(file, hint, block, longest);
                            for (auto lines = blocks.next(); !lines.empty(); lines = blocks.next()) out += lines;
                        });
                    // Both the joined text and the failure must agree, so a failure must also
                    // leave behind the same text read before it.
                    EXPECT_EQ(got, expected) << name << " from " << start << " hint " << hint << " block " << block
                                             << " longest " << longest;
                }
            }
        }
    }
}

// The line window as a plain reading of the span would give it: lines from log_start until
// their characters exceed log_size, then lines[offset:offset + limit].
Json expected_lines(const std::string& text, std::int64_t offset, std::int64_t limit, std::int64_t log_start,
                    std::int64_t log_size) {
    std::vector<std::string> lines;
    std::int64_t chars = 0;
    // A log_size of 0 or less reads to the file's end; otherwise the line that pushes the
    // character count past log_size is still taken.
    for (std::size_t at = static_cast<std::size_t>(log_start); at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        // Characters are counted as the bytes that are not UTF-8 continuation bytes (10xxxxxx). A
        // line of two two-byte characters and a newline, five bytes in all, counts 3.
        for (std::size_t i = at; i < end; ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        at = end;
        if (log_size > 0 && chars > log_size) break;
    }
    // The bounds of [offset:offset + limit] over the lines read, with negative values counted from
    // the end as in a slice.
    const auto [begin, end] = py::slice_bounds(lines.size(), offset, offset + limit);
    std::string content;
    for (std::size_t i = begin; i < end; ++i) content += lines[i];
    // count is the number of lines read from the span, not the number in the window.
    return window(static_cast<std::int64_t>(lines.size()), content);
}

TEST_F(Windows, LineWindowsThroughTheKeptLineIndexAreThoseOfAPlainReading) {
    // 3000 lines of mixed length, multi-byte text and CRLF ends, the last without its end.
    std::string text;
    for (int n = 0; n < 3000; ++n) {
        // Every third line carries multi-byte characters and every fifth ends in CRLF; the dots
        // add 0 to 16 extra bytes to vary line lengths.
        text +=
            std::to_string(n) + (n % 3 == 0 ? ": r\xc3\xa9ponse \xe2\x82\xac" : ": line") + std::string(n % 17, '.');
        text += n % 5 == 0 ? "\r\n" : "\n";
    }
    text += "last line without its end";
    files.add("big.log", text);
    settle(files.path("big.log"));
    const auto line_start = static_cast<std::int64_t>(text.find("1500: "));

    struct Span {
        std::int64_t log_start, log_size;
    };
    const Span spans[] = {{0, -1}, {0, 0}, {0, 20000}, {line_start, -1}, {line_start, 5000}, {7, 3000}};
    // Windows near both ends and past the end, with negative offsets and limits, and of zero size.
    const std::pair<std::int64_t, std::int64_t> windows[] = {
        {0, 100}, {1023, 2},   {1024, 1},   {1000, 100}, {2900, 100}, {2995, 100}, {3000, 5},    {-100, 1}, {-1, 1},
        {-1, 5},  {-3000, 10}, {-5000, 20}, {5, -2},     {100, 0},    {0, 3001},   {2048, 1024}, {9999, 1}, {-2, -1}};
    // With a memo, the line window is served from a line index kept per span.
    files.archive->memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    for (const auto& span : spans) {
        for (const auto& [offset, limit] : windows) {
            const Json expected = expected_lines(text, offset, limit, span.log_start, span.log_size);
            EXPECT_EQ(lines("big.log", offset, limit, span.log_start, span.log_size), expected)
                << offset << " " << limit << " from " << span.log_start << " size " << span.log_size;
        }
    }
    // Six spans gave six memo entries: each span's index was built once and reused for all
    // eighteen windows.
    EXPECT_EQ(files.archive->memo->entries(), std::size(spans)); // one index a span, kept

    // A changed file is read again, never answered from the index.
    append_file(files.path("big.log"), "\nappended one\nappended two\n");
    const std::string grown = read_file(files.path("big.log"));
    EXPECT_EQ(lines("big.log", -2, 2, 0, -1), expected_lines(grown, -2, 2, 0, -1));
    // A shorter replacement is read afresh as well.
    files.add("big.log", "short\nfile\n");
    EXPECT_EQ(lines("big.log", 0, 100, 0, -1), window(2, "short\nfile\n"));
}

// A window that the bound stopped: a prefix of `text` that fills the bound up to the last whole
// character, and says it was cut.
void expect_cut(const Json& window, const std::string& text, const std::string& label) {
    using tevik::log::commands::WINDOW_BYTES;
    ASSERT_TRUE(window.is_object()) << label;
    const auto& content = window.at("file_content").get_ref<const std::string&>();
    EXPECT_EQ(window.value("truncated", false), true) << label;
    EXPECT_LE(content.size(), WINDOW_BYTES) << label;
    // A character takes at most four bytes, so a cut on a character boundary leaves fewer than
    // four bytes of the bound unused.
    EXPECT_GT(content.size() + 4, WINDOW_BYTES) << label;
    EXPECT_TRUE(py::is_valid_utf8(content)) << label;
    // content must be exactly the text's leading bytes.
    EXPECT_EQ(text.compare(0, content.size(), content), 0) << label;
}

TEST_F(Windows, ALargeLimitOrALongLineStopsAtTheBoundOnACharacterBoundary) {
    using tevik::log::commands::WINDOW_BYTES;
    const std::string widths[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    struct Case {
        std::string label;
        std::string text;
        std::int64_t lines; // of the text
    };
    std::vector<Case> cases;
    // One line longer than the bound, of wide characters at each place against the bound (the
    // short lines below have one-byte ones).
    for (const auto& character : widths) {
        for (std::size_t shift = 0; shift < character.size(); ++shift) {
            // The shift one-byte prefixes move the wide characters so that, across shifts, each
            // byte of a character comes to lie on the bound.
            std::string text(shift, '>');
            while (text.size() <= WINDOW_BYTES) text += character;
            cases.push_back(
                {std::to_string(character.size()) + "-byte, shift " + std::to_string(shift), text + "\nnext\n", 2});
        }
    }
    // Short lines past the bound.
    std::string many;
    std::int64_t count = 0;
    // Numbered lines with a three-byte character are added until the text passes the bound, and
    // count ends as their number.
    for (; many.size() <= WINDOW_BYTES; ++count) many += "line \xe2\x82\xac " + std::to_string(count) + "\n";
    cases.push_back({"short lines", many, count});

    for (const auto& c : cases) {
        files.add("wide.log", c.text);
        // A character window with limit kMax, a line window with limit kMax and the whole line
        // window must all stop at the bound.
        expect_cut(bytes("wide.log", 0, -1, 0, kMax), c.text, c.label + " characters");
        expect_cut(lines("wide.log", 0, kMax), c.text, c.label + " lines");
        const Json whole = lines("wide.log", {}, {});
        expect_cut(whole, c.text, c.label + " whole");
        EXPECT_EQ(whole.value("count", -1), c.lines) << c.label; // every line counted, also past the bound
    }
    // After a long line: the index counted it as one line.
    EXPECT_EQ(lines("wide.log", 1, 2), window(count, "line \xe2\x82\xac 1\nline \xe2\x82\xac 2\n"));
    files.add("wide.log", std::string(WINDOW_BYTES + 10, 'x') + "\nnext\n");
    EXPECT_EQ(lines("wide.log", 1, 1), window(2, "next\n"));
    // The part of a line past the bound is still decoded: a bad byte there fails the window.
    files.add("wide.log", std::string(WINDOW_BYTES + 10, 'x') + "\xff\n");
    EXPECT_THROW(lines("wide.log", 0, 1), py::ValueError);
    EXPECT_THROW(lines("wide.log", {}, {}), py::ValueError);
}

} // namespace
