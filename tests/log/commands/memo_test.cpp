#include "tevik/log/commands/memo.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "log/commands/archive_fixture.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/runtime/gather.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::log::commands::FileSet;
using tevik::log::commands::Made;
using tevik::log::commands::Memo;
using tevik::runtime::Task;
using namespace tevik::testing;

FileSet files_of(std::initializer_list<fs::path> paths) {
    FileSet files;
    for (const auto& path : paths) files.add(path.string());
    return files;
}

std::shared_ptr<const std::string> text(std::string value) {
    return std::make_shared<const std::string>(std::move(value));
}

class MemoFiles : public ::testing::Test {
protected:
    Scratch scratch;
    Memo memo{1000};
    Memo extracting{16 << 10}; // whose share for the files written here holds a few
    fs::path log = scratch / "TaskLog.Task-1";
    fs::path absent = scratch / "results.json";

    void SetUp() override {
        write_file(log, "line one\nline two\n");
        settle(log);
    }
};

TEST_F(MemoFiles, AnEntryAnswersOnlyWhileItsFilesAreUnchanged) {
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"append", [&] { append_file(log, "line three\n"); }},
        {"rewrite with the same size", [&] { write_file(log, "LINE ONE\nLINE TWO\n"); }},
        {"replace by rename",
         [&] {
             write_file(scratch / "new", "line one\nline two\n");
             settle(scratch / "new");
             fs::rename(scratch / "new", log);
         }},
        {"truncate", [&] { fs::resize_file(log, 0); }},
        {"delete", [&] { fs::remove(log); }},
        {"create a file that was absent", [&] { write_file(absent, "{}"); }},
    };
    for (const auto& [name, change] : changes) {
        write_file(log, "line one\nline two\n");
        settle(log);
        fs::remove(absent);
        settle(scratch.path); // so that the folder vouches for the absent file
        memo.put<std::string>("key", text("made"), 10, files_of({log, absent}));
        ASSERT_NE(memo.find<std::string>("key"), nullptr) << name;
        EXPECT_EQ(*memo.find<std::string>("key"), "made") << name;
        change();
        EXPECT_EQ(memo.find<std::string>("key"), nullptr) << name;
        EXPECT_EQ(memo.used(), 0u) << name;
    }
}

TEST_F(MemoFiles, WorkOnFilesJustWrittenOrChangedMeanwhileIsNotKept) {
    write_file(scratch / "growing", "first line\n");
    memo.put<std::string>("fresh", text("made"), 10, files_of({scratch / "growing"}));
    EXPECT_EQ(memo.find<std::string>("fresh"), nullptr);

    const FileSet before = files_of({log});
    append_file(log, "written while the work ran\n");
    settle(log);
    memo.put<std::string>("raced", text("made"), 10, before);
    EXPECT_EQ(memo.find<std::string>("raced"), nullptr);
    EXPECT_EQ(memo.entries(), 0u);
}

// An extracted member is written whole by the viewer itself and never again: work over it is
// kept at once, while it is as written; a file written by anyone else must settle first.
TEST_F(MemoFiles, WorkOnAFileWrittenWholeHereIsKeptAtOnce) {
    using tevik::log::commands::identify;
    const fs::path member = scratch / "results.yaml";
    write_file(member, "report: {}\n");
    extracting.written(member.string(), identify(member.string()));
    EXPECT_NE(extracting.written_as(member.string()), nullptr);
    EXPECT_EQ(extracting.written_as(log.string()), nullptr);
    extracting.put<std::string>("member", text("made"), 10, files_of({member}));
    EXPECT_NE(extracting.find<std::string>("member"), nullptr);
    write_file(member, "report: {a: 1}\n"); // rewritten by someone else: as any fresh file
    EXPECT_EQ(extracting.find<std::string>("member"), nullptr);
    extracting.put<std::string>("member", text("made"), 10, files_of({member}));
    EXPECT_EQ(extracting.find<std::string>("member"), nullptr);

    // Absent when the work began, then extracted by the work before it read it.
    fs::remove(member);
    FileSet files = files_of({member});
    write_file(member, "report: {}\n");
    const auto extracted = identify(member.string());
    extracting.written(member.string(), extracted);
    extracting.put<std::string>("unaware", text("made"), 10, files);
    EXPECT_EQ(extracting.find<std::string>("unaware"), nullptr); // taken as created meanwhile
    files.written(member.string(), extracted);
    extracting.put<std::string>("extracted", text("made"), 10, files);
    EXPECT_NE(extracting.find<std::string>("extracted"), nullptr);
}

// What the memo notes of files written here is memory it holds: charged to its share of the
// budget, and gone with its folder or clear(), not kept for every file the process ever extracted.
TEST_F(MemoFiles, FilesWrittenHereAreChargedToTheirShareAndGoWithTheirFolderOrClear) {
    using tevik::log::commands::identify;
    const fs::path one = scratch / "one" / "results.yaml";
    const fs::path two = scratch / "two" / "results.yaml";
    for (const auto& member : {one, two}) {
        write_file(member, "report: {}\n");
        extracting.written(member.string(), identify(member.string()));
    }
    const std::size_t noted = extracting.used();
    EXPECT_GT(noted, 2 * one.string().size());
    extracting.written(one.string(), identify(one.string())); // told again: charged once
    EXPECT_EQ(extracting.used(), noted);

    extracting.put<std::string>("entry", text("entry"), 400, files_of({log}));
    const fs::path three = scratch / "one" / "sub" / "TaskLog.Task-1";
    write_file(three, "log\n");
    extracting.written(three.string(), identify(three.string()));
    extracting.forget_written((scratch / "one").string());
    EXPECT_EQ(extracting.written_as(one.string()), nullptr);
    EXPECT_EQ(extracting.written_as(three.string()), nullptr);
    EXPECT_NE(extracting.written_as(two.string()), nullptr);
    EXPECT_EQ(extracting.used(), noted / 2 + 400);

    extracting.clear();
    EXPECT_EQ(extracting.written_as(two.string()), nullptr);
    EXPECT_EQ(extracting.used(), 0u);

    // A file whose note alone passes the share goes unnoted, and forgets none.
    const fs::path deep = scratch / std::string(extracting.budget() / 2, 'd');
    extracting.written(one.string(), identify(one.string()));
    extracting.written(deep.string(), {.exists = true});
    EXPECT_NE(extracting.written_as(one.string()), nullptr);
    EXPECT_EQ(extracting.written_as(deep.string()), nullptr);
    EXPECT_LE(extracting.used(), extracting.budget());
}

// A viewer that extracts many files notes each of them: past their own share of the budget
// the files noted longest ago are forgotten, and the parses kept meanwhile keep answering.
TEST_F(MemoFiles, FilesWrittenPastTheirShareForgetTheOldestAndLeaveTheEntries) {
    using tevik::log::commands::FileIdentity;
    extracting.put<std::string>("a", text("a"), 6 << 10, files_of({log}));
    extracting.put<std::string>("b", text("b"), 6 << 10, files_of({log}));
    constexpr std::size_t told = 2000; // far more than all of the budget holds
    auto member = [&](std::size_t i) { return (scratch / "extracted" / ("member-" + std::to_string(i))).string(); };
    auto identity = [](std::size_t i) { return FileIdentity{.exists = true, .inode = i + 1}; };
    for (std::size_t i = 0; i < told; ++i) extracting.written(member(i), identity(i));

    EXPECT_NE(extracting.find<std::string>("a"), nullptr);
    EXPECT_NE(extracting.find<std::string>("b"), nullptr);
    std::size_t oldest_kept = 0;
    while (oldest_kept < told && extracting.written_as(member(oldest_kept)) == nullptr) ++oldest_kept;
    EXPECT_GT(oldest_kept, 0u);
    ASSERT_LT(told - oldest_kept, told / 10);
    for (std::size_t i = oldest_kept; i < told; ++i) {
        const FileIdentity* noted = extracting.written_as(member(i));
        ASSERT_NE(noted, nullptr) << i; // the newest, with no gap
        EXPECT_EQ(*noted, identity(i)) << i;
    }
    EXPECT_LE(extracting.used(), extracting.budget());

    // Entries come and go in the rest of the budget, and the noted files stay.
    extracting.put<std::string>("c", text("c"), 6 << 10, files_of({log}));
    EXPECT_NE(extracting.find<std::string>("c"), nullptr);
    EXPECT_EQ(extracting.find<std::string>("a"), nullptr); // the least recently used
    EXPECT_NE(extracting.find<std::string>("b"), nullptr);
    for (std::size_t i = oldest_kept; i < told; ++i) EXPECT_NE(extracting.written_as(member(i)), nullptr) << i;
    EXPECT_LE(extracting.used(), extracting.budget());
}

TEST_F(MemoFiles, LeastRecentlyUsedEntriesGoOverTheBudget) {
    memo.put<std::string>("a", text("a"), 400, files_of({log}));
    memo.put<std::string>("b", text("b"), 400, files_of({log}));
    ASSERT_NE(memo.find<std::string>("a"), nullptr); // "b" is now the oldest
    memo.put<std::string>("c", text("c"), 400, files_of({log}));
    EXPECT_NE(memo.find<std::string>("a"), nullptr);
    EXPECT_EQ(memo.find<std::string>("b"), nullptr);
    EXPECT_NE(memo.find<std::string>("c"), nullptr);
    EXPECT_EQ(memo.used(), 800u);

    memo.put<std::string>("a", text("again"), 300, files_of({log})); // replaced in place
    EXPECT_EQ(*memo.find<std::string>("a"), "again");
    EXPECT_EQ(memo.used(), 700u);

    memo.put<std::string>("huge", text("huge"), 1001, files_of({log}));
    EXPECT_EQ(memo.find<std::string>("huge"), nullptr);
    EXPECT_EQ(memo.entries(), 2u);
}

TEST_F(MemoFiles, ConcurrentCallersShareOneRunAndFailuresAreNotKept) {
    int runs = 0;
    bool fail = true;
    auto make = [&]() -> Task<Made<std::string>> {
        ++runs;
        co_await tevik::runtime::sleep_for(std::chrono::milliseconds(20));
        if (fail) throw tevik::py::ValueError("bad byte");
        co_return Made<std::string>{text("parsed " + std::to_string(runs)), 10, files_of({log})};
    };
    auto three = [&] {
        std::vector<Task<std::shared_ptr<const std::string>>> calls;
        for (int i = 0; i < 3; ++i) calls.push_back(memo.get<std::string>("reader", make));
        return run(tevik::runtime::gather(std::move(calls)));
    };

    for (const auto& outcome : three())
        EXPECT_EQ(failure_description([&] { outcome.value(); }), "ValueError: bad byte");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(memo.entries(), 0u);

    fail = false;
    for (const auto& outcome : three()) EXPECT_EQ(*outcome.value(), "parsed 2");
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(*run(memo.get<std::string>("reader", make)), "parsed 2"); // kept
    EXPECT_EQ(runs, 2);
}

} // namespace
