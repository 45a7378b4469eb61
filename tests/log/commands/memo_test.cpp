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
    memo.written(member.string(), identify(member.string()));
    EXPECT_NE(memo.written_as(member.string()), nullptr);
    EXPECT_EQ(memo.written_as(log.string()), nullptr);
    memo.put<std::string>("member", text("made"), 10, files_of({member}));
    EXPECT_NE(memo.find<std::string>("member"), nullptr);
    write_file(member, "report: {a: 1}\n"); // rewritten by someone else: as any fresh file
    EXPECT_EQ(memo.find<std::string>("member"), nullptr);
    memo.put<std::string>("member", text("made"), 10, files_of({member}));
    EXPECT_EQ(memo.find<std::string>("member"), nullptr);

    // Absent when the work began, then extracted by the work before it read it.
    fs::remove(member);
    FileSet files = files_of({member});
    write_file(member, "report: {}\n");
    const auto extracted = identify(member.string());
    memo.written(member.string(), extracted);
    memo.put<std::string>("unaware", text("made"), 10, files);
    EXPECT_EQ(memo.find<std::string>("unaware"), nullptr); // taken as created meanwhile
    files.written(member.string(), extracted);
    memo.put<std::string>("extracted", text("made"), 10, files);
    EXPECT_NE(memo.find<std::string>("extracted"), nullptr);
}

// What the memo notes of files written here is memory it holds: charged to its budget, and
// gone with its folder or clear(), not kept for every file the process ever extracted.
TEST_F(MemoFiles, FilesWrittenHereAreChargedToTheBudgetAndGoWithTheirFolderOrClear) {
    using tevik::log::commands::identify;
    const fs::path one = scratch / "one" / "results.yaml";
    const fs::path two = scratch / "two" / "results.yaml";
    for (const auto& member : {one, two}) {
        write_file(member, "report: {}\n");
        memo.written(member.string(), identify(member.string()));
    }
    const std::size_t noted = memo.used();
    EXPECT_GT(noted, 2 * one.string().size());
    memo.written(one.string(), identify(one.string())); // told again: charged once
    EXPECT_EQ(memo.used(), noted);

    // Entries make room for them, least recently used first.
    memo.put<std::string>("old", text("old"), 400, files_of({log}));
    memo.put<std::string>("new", text("new"), 1000 - noted - 400, files_of({log}));
    const fs::path three = scratch / "one" / "sub" / "TaskLog.Task-1";
    write_file(three, "log\n");
    memo.written(three.string(), identify(three.string()));
    EXPECT_EQ(memo.find<std::string>("old"), nullptr);
    EXPECT_NE(memo.find<std::string>("new"), nullptr);
    EXPECT_LE(memo.used(), memo.budget());

    memo.forget_written((scratch / "one").string());
    EXPECT_EQ(memo.written_as(one.string()), nullptr);
    EXPECT_EQ(memo.written_as(three.string()), nullptr);
    EXPECT_NE(memo.written_as(two.string()), nullptr);
    EXPECT_EQ(memo.used(), noted / 2 + (1000 - noted - 400));

    memo.clear();
    EXPECT_EQ(memo.written_as(two.string()), nullptr);
    EXPECT_EQ(memo.used(), 0u);

    // Told files alone over the budget: the last goes unnoted.
    const fs::path deep = scratch / std::string(900, 'd');
    Memo small{1000};
    small.written(one.string(), identify(one.string()));
    small.written(deep.string(), {.exists = true});
    EXPECT_NE(small.written_as(one.string()), nullptr);
    EXPECT_EQ(small.written_as(deep.string()), nullptr);
    EXPECT_LE(small.used(), small.budget());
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
