/*
 * Tests for the archive catalogue. The Locations fixture points VIRTUAL_ENV, TEVIK_ARCHIVES_DIR
 * and LOGNAME into a scratch directory, so every test starts from empty roots that it then fills.
 * From there the tests check how zip archives and live run directories are found and ordered, how
 * entries are looked up by name, and how ArchiveManager numbers, deduplicates, pages and parses
 * what it registers.
 */
#include "tevik/log/commands/catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/reporter/server.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::archive_identifier;
using tevik::log::commands::ArchiveManager;
using tevik::log::commands::find_all_archives;
using tevik::log::commands::find_named;
using tevik::log::commands::managed_archives;
using tevik::log::commands::Unwalkable;
using namespace tevik::testing;
namespace py = tevik::py;

// Read once, before any test runs; it is used as the results.yaml inside the zips that must parse.
const std::string kYaml = fixture_text("yamlreader/results.yaml");

// The two archive locations below a scratch directory, for the login name "tester".
class Locations : public ::testing::Test {
protected:
    // Follows from VIRTUAL_ENV and LOGNAME as set below: scratch/venv, then users/tester/archive.
    fs::path shared_root() const { return scratch_ / "venv/users/tester/archive"; }
    // Follows from TEVIK_ARCHIVES_DIR, which is set to scratch/home.
    fs::path user_root() const { return scratch_ / "home/archive"; }
    // A file whose modification time is `age` seconds before a fixed moment.
    fs::path place(const fs::path& path, int age, const std::string& data = "zip") {
        write_file(path, data);
        stamp(path, age);
        return path;
    }
    // A larger age means older: age 30 stamps 1'699'999'970 seconds on the file clock, and age 10
    // stamps 1'699'999'990.
    static void stamp(const fs::path& path, int age) {
        fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 - age)));
    }
    static std::vector<std::string> strings(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.string());
        return out;
    }

    // Declared first so that it is built before the ScopedEnv members that use its path, and
    // destroyed after they restore the environment.
    Scratch scratch_;
    ScopedEnv venv_{"VIRTUAL_ENV", (scratch_ / "venv").string()};
    ScopedEnv archives_{"TEVIK_ARCHIVES_DIR", (scratch_ / "home").string()};
    ScopedEnv login_{"LOGNAME", "tester"};
};

TEST_F(Locations, ZipsOfBothRootsNewestFirstWithTiesInWalkOrder) {
    const auto deep = place(shared_root() / "2024/03/deep.zip", 30);
    const auto tie_shared = place(shared_root() / "tie.zip", 10);
    const auto top = place(user_root() / "top.zip", 20);
    const auto tie_user = place(user_root() / "a/tie.zip", 10);
    fs::create_directories(user_root() / "folder.zip"); // a directory named like a zip counts
    stamp(user_root() / "folder.zip", 40);
    place(user_root() / "notes.txt", 0);
    // A link to a directory is not entered, and a dangling link named *.zip is passed over.
    write_file(scratch_ / "elsewhere/hidden.zip", "zip");
    fs::create_directory_symlink(scratch_ / "elsewhere", user_root() / "linked");
    fs::create_symlink(scratch_ / "gone.zip", user_root() / "dangling.zip");
    fs::create_directory_symlink(user_root(), user_root() / "a/loop");

    // Newest first by age: the two ties (10), then top (20), deep (30) and folder.zip (40). The
    // shared root's tie comes before the user root's. notes.txt, the linked hidden.zip, the
    // dangling link and the loop are all left out.
    EXPECT_EQ(find_all_archives(), strings({tie_shared, tie_user, top, deep, user_root() / "folder.zip"}));
    // With both flags false the order turns oldest first, but the ties keep walk order rather than
    // being reversed.
    EXPECT_EQ(find_all_archives(false, false), strings({user_root() / "folder.zip", deep, top, tie_shared, tie_user}));
}

TEST_F(Locations, LiveRunsAreTheDirectoriesHoldingTheSocketByTheirOwnTime) {
    const fs::path runinfo = scratch_ / "home/runinfo";
    place(runinfo / "old/reporter.sock", 0); // the socket's own time does not count
    place(runinfo / "new/nested/reporter.sock", 50);
    place(runinfo / "old/other.zip", 0);
    // Stamped after its files are written, because writing into a directory resets its
    // modification time. Newer (10) then sorts before older (100).
    stamp(runinfo / "old", 100);
    stamp(runinfo / "new/nested", 10);
    EXPECT_EQ(find_all_archives(true), strings({runinfo / "new/nested", runinfo / "old"}));
    // other.zip lies under runinfo and not under an archive root, so no archive is listed.
    EXPECT_TRUE(find_all_archives(false).empty());
}

TEST_F(Locations, ARunWhoseReporterListensIsFoundByItsSocket) {
    const fs::path run = scratch_ / "home/runinfo/2024/run-1";
    fs::create_directories(run);
    // A real listening socket, not a plain file, still marks its directory as a run.
    tevik::reporter::ReporterServer reporter((run / "reporter.sock").string());
    EXPECT_EQ(find_all_archives(true), strings({run}));
}

TEST_F(Locations, NothingFoundIsLoggedWithBothRoots) {
    CapturedLog log("tevik.log.commands.catalogue");
    EXPECT_TRUE(find_all_archives().empty());
    // With the user root now present and still empty, the message is the same and again names both
    // roots.
    fs::create_directories(user_root());
    EXPECT_TRUE(find_all_archives().empty());
    const std::string expected = "No archive file was found under the following directories:\n" +
                                 shared_root().string() + "\n" + user_root().string();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{expected, expected}));
}

TEST_F(Locations, OneDirectoryAsBothRootsListsEachZipTwiceAndIsIndexedOnce) {
    // Overrides the fixture's value for this test only, making the user root the same directory as
    // the shared root.
    ScopedEnv same_root("TEVIK_ARCHIVES_DIR", (scratch_ / "venv/users/tester").string());
    const auto zip = place(shared_root() / "a.zip", 0);
    EXPECT_EQ(find_all_archives(), strings({zip, zip}));
    ArchiveManager manager;
    EXPECT_EQ(manager.archive_index.size(), 1u);
    // The second listing of the same path keeps LOG0000001, so the next number is only 2.
    EXPECT_EQ(manager.cur_index, 2);
}

// Counted before the viewer announces itself, for the descriptors its archives hold: what a
// manager made then holds, in its order, the named archive included once.
TEST_F(Locations, ManagedArchivesAreThoseAManagerRegisters) {
    const auto newer = place(user_root() / "newer.zip", 10);
    place(shared_root() / "older.zip", 20);
    fs::create_directories(user_root() / "folder.zip");
    fs::create_symlink(scratch_ / "gone", user_root() / "gone.zip"); // left out: its status cannot be read
    // No named archive, an already listed one, the same file by another spelling, and a missing
    // path outside both roots.
    const std::string cases[] = {
        "",
        newer.string(),
        user_root().string() + "//./newer.zip/",
        (scratch_ / "elsewhere.zip").string(),
    };
    for (const auto& archive : cases) {
        SCOPED_TRACE(archive);
        ArchiveManager manager;
        if (!archive.empty()) manager.add_archive(archive);
        std::vector<std::string> registered;
        // The index is walked in its own order, which managed_archives must reproduce.
        for (const auto& [id, made] : manager.archive_index) registered.push_back(made->file);
        EXPECT_EQ(managed_archives(archive), registered);
        EXPECT_EQ(managed_archives(archive, Unwalkable::holds_none), registered);
    }
}

// The registration fails on it; a count made before the viewer is announced takes it as
// holding none, and the other location's archives still count.
TEST_F(Locations, ARootThatIsNotADirectoryFailsUnlessTakenAsHoldingNone) {
    // The user root is a regular file, so walking it fails.
    write_file(user_root(), "a file");
    const auto zip = place(shared_root() / "a.zip", 0);
    EXPECT_THROW(find_all_archives(), py::OSError);
    EXPECT_THROW(managed_archives(), py::OSError);
    EXPECT_THROW(ArchiveManager(), py::OSError);
    EXPECT_EQ(managed_archives("", Unwalkable::holds_none), strings({zip}));
}

TEST_F(Locations, ANamedEntryIsFoundAtAnyDepthTheRootsOwnFirst) {
    const fs::path root = scratch_ / "archive";
    write_file(root / "b/run.zip", "zip");
    write_file(root / "a/deeper/run.zip", "zip");
    write_file(root / "run.zip", "zip");
    write_file(root / "run.zip.part", "zip");
    write_file(root / "a/other.zip", "zip");
    // The root's own entry comes first, then deeper ones, here a/deeper before b. The name must
    // match exactly, so run.zip.part and other.zip are not listed.
    EXPECT_EQ(find_named(root.string(), "run.zip"),
              strings({root / "run.zip", root / "a/deeper/run.zip", root / "b/run.zip"}));
    EXPECT_TRUE(find_named((scratch_ / "missing").string(), "run.zip").empty());
    // A root that is a file throws, while a missing root yields nothing.
    EXPECT_THROW(find_named((root / "run.zip").string(), "run.zip"), py::OSError);
}

TEST(ArchiveIdentifier, PaddedToSevenDigitsAndNeverCut) {
    EXPECT_EQ(archive_identifier(1), "LOG0000001");
    EXPECT_EQ(archive_identifier(9999999), "LOG9999999");
    // Eight digits are kept whole rather than cut to seven.
    EXPECT_EQ(archive_identifier(10000000), "LOG10000000");
}

TEST_F(Locations, IdentifiersFollowRegistrationOldestFirstAndEqualPathsKeepTheirs) {
    const auto newer = place(user_root() / "newer.zip", 10);
    const auto older = place(shared_root() / "older.zip", 20);
    ArchiveManager manager;
    // older.zip (age 20) is registered before newer.zip (10), so it takes the first number.
    EXPECT_EQ(run(manager.get_archive("LOG0000001"))->file, older.string());
    EXPECT_EQ(run(manager.get_archive("LOG0000002"))->file, newer.string());

    const std::string same = user_root().string() + "//./newer.zip/";
    // A spelling that names the same path returns the existing identifier and leaves cur_index at
    // 3.
    EXPECT_EQ(manager.add_archive(same), "LOG0000002");
    EXPECT_EQ(manager.cur_index, 3);
    // Another way to the same file is another archive.
    fs::create_symlink(newer, scratch_ / "link.zip");
    // A link to the same file is a different path, so it is registered as a new archive.
    EXPECT_EQ(manager.add_archive((scratch_ / "link.zip").string()), "LOG0000003");
    EXPECT_EQ(manager.add_archive((user_root() / "x/../newer.zip").string()), "LOG0000004");
    EXPECT_EQ(manager.archive_index.size(), 4u);

    EXPECT_TRUE(run(manager.archive_exists("LOG0000004")));
    EXPECT_FALSE(run(manager.archive_exists("LOG0000005")));
    // The KeyError's text is the identifier in quotes.
    EXPECT_EQ(failure<py::KeyError>([&] { run(manager.get_archive("LOG0000005")); }), "'LOG0000005'");
    EXPECT_THROW(run(manager.get_results("LOG0000005")), py::KeyError);
}

TEST_F(Locations, PagesCountFromTheNewestRegistration) {
    ArchiveManager manager;
    EXPECT_EQ(run(manager.get_archives()), Json::parse(R"({"count": 0, "results": []})"));
    // None of these files exist, so each one registers and is listed as errored.
    for (int i = 1; i <= 25; ++i) manager.add_archive((scratch_ / ("missing" + std::to_string(i) + ".zip")).string());

    struct Case {
        std::int64_t offset, limit;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {0, 3, {"LOG0000025", "LOG0000024", "LOG0000023"}},
        {20, 10, {"LOG0000005", "LOG0000004", "LOG0000003", "LOG0000002", "LOG0000001"}},
        {30, 10, {}},
        {5, 0, {}},
        {5, -2, {}},
    };
    for (const auto& c : cases) {
        const Json page = run(manager.get_archives(nullptr, c.offset, c.limit));
        // count is always the total of 25, whatever the page holds.
        EXPECT_EQ(page.at("count"), 25);
        std::vector<std::string> ids;
        for (const auto& row : page.at("results")) ids.push_back(row.at("result_id"));
        EXPECT_EQ(ids, c.ids) << c.offset << " " << c.limit;
    }
    // The row of an archive that cannot be read has exactly these three keys, in this order.
    EXPECT_EQ(run(manager.get_archives(nullptr, 24, 1)).at("results")[0].dump(),
              R"({"result_id":"LOG0000001","archive_location":")" + (scratch_ / "missing1.zip").string() +
                  R"(","status":"errored"})");
    EXPECT_THROW(run(manager.get_archives(nullptr, -1, 10)), py::ValueError);
    EXPECT_THROW(run(manager.get_archives(nullptr, 0, -1)), py::ValueError);
}

TEST_F(Locations, ARowStaysCompletedOnceAParseSucceeded) {
    fs::create_directories(user_root());
    write_zip(user_root() / "good.zip", {{"results.yaml", kYaml}});
    stamp(user_root() / "good.zip", 10);
    place(user_root() / "bad.zip", 0, "no zip at all");
    // good.zip (age 10) is older than bad.zip (age 0), so good.zip is LOG0000001 and is listed
    // second.
    ArchiveManager manager; // good is LOG0000001, bad LOG0000002

    Json rows = run(manager.get_archives()).at("results");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("status"), "errored");
    const Json& good = rows[1];
    EXPECT_EQ(good.at("status"), "completed");
    // A completed row keeps the parsed result's key order: suite_name first, result_id second,
    // then summary and status last.
    EXPECT_EQ(good.items().begin().key(), "suite_name");
    EXPECT_EQ(std::next(good.items().begin()).key(), "result_id"); // replaced in place
    EXPECT_EQ(good.at("result_id"), "LOG0000001");
    EXPECT_EQ((--good.end()).key(), "status");
    EXPECT_EQ((std::prev(good.end(), 2)).key(), "summary");

    // Every call parses anew: a new reader each time, and a failure whenever the parse fails.
    const auto first = run(manager.get_results("LOG0000001"));
    // Two calls give different readers, showing that each call parses again.
    EXPECT_NE(run(manager.get_results("LOG0000001")), first);
    auto archive = run(manager.get_archive("LOG0000001"));
    // Breaks the document already extracted on disk, so the next parse fails.
    write_file(fs::path(archive->dir) / "results.yaml", "report: [unclosed");
    EXPECT_EQ(failure<py::Exception>([&] { run(manager.get_results("LOG0000001")); }),
              "Result " + (user_root() / "good.zip").string() + " could not be parsed");
    // The list keeps the status from the earlier successful parse.
    EXPECT_EQ(run(manager.get_archives()).at("results")[1].at("status"), "completed");
}

// The live page moves to a result as soon as its run's zip is registered: the result's first
// request extracts and reads its document, and every request after it (the sections, the
// result again) is answered from what that one read.
TEST_F(Locations, ANewResultsLaterRequestsReadNothingAgain) {
    fs::create_directories(user_root());
    // Made before new.zip exists, so the zip only enters through add_archive.
    ArchiveManager manager;
    write_zip(user_root() / "new.zip", {{"results.yaml", kYaml}, {"TaskLog.Task-1", "line\n"}});
    const std::string id = manager.add_archive((user_root() / "new.zip").string());
    // Captured after registration, so only the extractions done by the requests below are counted.
    CapturedLog log("tevik.log.commands.archive");

    const auto text = run(manager.get_results_text(id));
    const auto reader = run(manager.get_results(id));
    // The first request extracted the archive once, and the later requests below add no further
    // extraction.
    EXPECT_EQ(log.count_starting("unzip to cached_directory"), 1u);
    run(run(manager.get_archive(id))->files_ready()); // the Files tab, a section's log
    EXPECT_EQ(run(manager.get_results(id)), reader);
    EXPECT_EQ(run(manager.get_results_text(id)), text); // the same text, not written again
    EXPECT_EQ(log.count_starting("unzip to cached_directory"), 1u);
}

} // namespace
