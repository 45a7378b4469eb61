// Listing, whole-file reads, the extraction directory's lifetime and what a release or the
// process's exit leaves behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "log/commands/archive_fixture.hpp"
#include "support/shared_scratch.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::Archive;
using tevik::log::commands::FileHandler;
using tevik::log::commands::ListingBound;
using namespace tevik::testing;
namespace py = tevik::py;

Json listing(FileHandler& handler) { return run(handler.listdir()); }

// "id item_path [dir] parent" per entry, for compact comparisons.
std::vector<std::string> summary(const Json& entries) {
    std::vector<std::string> lines;
    for (const auto& e : entries) {
        std::string line = e.at("id").get<std::string>() + " " + e.at("item_path").get<std::string>();
        if (e.at("is_dir").get<bool>()) line += "/";
        line += " " + e.at("parent_id").dump();
        lines.push_back(line);
    }
    return lines;
}

TEST(Listing, PreOrderWithIdsThatCountLeftOutEntries) {
    Scratch root;
    write_file(root / "a/x.txt", "12345");
    write_file(root / "B.log", "b");
    write_file(root / "taskresults/inner.txt", "hidden");
    write_file(root / "z.txt", "z");
    FileHandler handler(root.path.string());
    const Json entries = listing(handler);
    EXPECT_EQ(summary(entries),
              (std::vector<std::string>{R"(0-0 a/ 0)", R"(1-0 a/x.txt "0-0")", R"(0-1 B.log 0)", R"(0-3 z.txt 0)"}));
    // Full record of a nested file: key order and types as served.
    EXPECT_EQ(entries[1].dump(), R"({"file_name":"x.txt","file_size":5,"is_dir":false,"id":"1-0",)"
                                 R"("parent_id":"0-0","item_path":"a/x.txt"})");
    EXPECT_TRUE(entries[0].at("parent_id").is_number_integer());
    // A folder's subtree: item paths stay relative to the root, however the folder is spelt.
    for (const char* folder : {"a", "a/", "./a", "a//"})
        EXPECT_EQ(summary(run(handler.listdir(folder))), (std::vector<std::string>{R"(0-0 a/x.txt 0)"})) << folder;
    EXPECT_EQ(summary(run(handler.listdir("."))), summary(entries));
}

TEST(Listing, LeavesOutCompiledCodeAndResultFoldersByNameOnly) {
    Scratch root;
    for (const char* name : {"__pycache__/m.cpython-311.pyc", "mod.pyc", "mod.pyo", "cleanresults/x", "taskresults"})
        write_file(root / name, "x");
    for (const char* name : {"TaskResults/kept.txt", "mod.py", ".hidden", "pycache/keep.pyc.txt"})
        write_file(root / name, "x");
    FileHandler handler(root.path.string());
    std::vector<std::string> paths;
    for (const auto& e : listing(handler)) paths.push_back(e.at("item_path"));
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "mod.py", "pycache", "pycache/keep.pyc.txt", "TaskResults",
                                               "TaskResults/kept.txt"}));
}

TEST(Listing, SortsByLowerCasedNameInCodePointOrder) {
    Scratch root;
    // Lower-cased: "a", "b", "e", "z", "é" (U+00E9 sorts after "z"), "ǆ" (U+01C6, from "Ǆ").
    for (const char* name : {"\xc3\x89", "e", "Z", "A", "b", "\xc7\x84"}) write_file(root / name, "");
    FileHandler handler(root.path.string());
    std::vector<std::string> names;
    for (const auto& e : listing(handler)) names.push_back(e.at("file_name"));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "e", "Z", "\xc3\x89", "\xc7\x84"}));
}

// Each directory is entered once, at its own place when the walk reaches it by its own names:
// a link to a directory shown there, or entered already, is a directory with nothing under it
// (a page offered it as a file, which failed to open). A link is entered where it alone leads
// to a directory.
TEST(Listing, EntersEachDirectoryOnceAndAtItsOwnPlace) {
    Scratch root;
    write_file(root / "a/x.txt", "x");
    write_file(root / "other/y.txt", "y");
    write_file(root / "taskresults/kept/z.txt", "z");
    fs::create_directory_symlink(root.path, root / "a/loop");                 // back to the root
    fs::create_directory_symlink(root / "a", root / "a/self");                // back to its own holder
    fs::create_directory_symlink(root / "other", root / "a/to-other");        // other lies at its own place
    fs::create_directory_symlink("taskresults/kept", root / "results");       // left out: shown only here
    fs::create_directory_symlink("taskresults/kept", root / "results-again"); // entered already
    FileHandler handler(root.path.string());
    std::vector<std::string> shown;
    for (const auto& e : listing(handler)) {
        std::string line = e.at("item_path").get<std::string>();
        line += e.at("is_dir").get<bool>() ? "/" : " " + e.at("file_size").dump();
        shown.push_back(line);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"a/", "a/loop/", "a/self/", "a/to-other/", "a/x.txt 1", "other/",
                                               "other/y.txt 1", "results/", "results/z.txt 1", "results-again/"}));
    // Each with the status of the directory it leads to.
    const Json entries = listing(handler);
    const auto size_of = [&](const std::string& item) {
        for (const auto& e : entries)
            if (e.at("item_path") == item) return e.at("file_size").get<std::int64_t>();
        return std::int64_t{-1};
    };
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"a/to-other", "other"}, {"results-again", "taskresults/kept"}, {"a/loop", ""}}) {
        struct stat status {};
        ASSERT_EQ(::stat((root / target).c_str(), &status), 0);
        EXPECT_EQ(size_of(link), static_cast<std::int64_t>(status.st_size)) << link;
    }
    // Listing one folder, a link to a folder beside it is that folder's only place.
    Scratch two;
    write_file(two / "b/y.txt", "y");
    fs::create_directories(two / "a");
    fs::create_directory_symlink("../b", two / "a/to-b");
    FileHandler beside(two.path.string());
    EXPECT_EQ(summary(run(beside.listdir("a"))),
              (std::vector<std::string>{R"(0-0 a/to-b/ 0)", R"(1-0 a/to-b/y.txt "0-0")"}));
}

// Folders d0..d12, each but the last holding two links to the next one: followed through every
// link, the listing doubled with each folder (2^14 entries). Each folder is listed once: at its
// own place, where the links are folders with nothing under them; or, when the chain lies below
// a left-out folder and a link of the root leads to it, through the first link to each folder.
TEST(Listing, AChainOfLinksListsEachFolderOnce) {
    constexpr int last = 12;
    const struct {
        std::string name;
        std::string base;  // where the chain lies in the root
        std::string entry; // the root's link to the chain's start, if any
        int links;         // links not entered
    } cases[] = {{"at the root", "", "", 2 * last}, {"below a left-out folder", "taskresults/", "chain", last}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch root;
        const auto folder = [&](int i) { return root / (c.base + "d" + std::to_string(i)); };
        for (int i = 0; i <= last; ++i) fs::create_directories(folder(i));
        for (int i = 0; i < last; ++i)
            for (const char* link : {"a", "b"})
                fs::create_directory_symlink("../d" + std::to_string(i + 1), folder(i) / link);
        if (!c.entry.empty()) fs::create_directory_symlink(c.base + "d0", root / c.entry);
        FileHandler handler(root.path.string());
        const Json entries = listing(handler);
        ASSERT_EQ(entries.size(), last + 1 + c.links);
        // Every entry is a folder; those that hold entries are d0..d11, each listed once.
        std::set<std::string> holders;
        std::set<std::string> paths;
        for (const auto& e : entries) {
            const auto path = e.at("item_path").get<std::string>();
            EXPECT_TRUE(e.at("is_dir").get<bool>()) << path;
            paths.insert(path);
            if (path.find('/') != std::string::npos) holders.insert(path.substr(0, path.rfind('/')));
        }
        EXPECT_EQ(holders.size(), last);
        EXPECT_TRUE(paths.contains(c.entry.empty() ? "d12" : "chain/a/a/a/a/a/a/a/a/a/a/a/a")) << entries.dump();
    }
}

// A link that leads inside the root tells of its target (a directory shown at its own place is
// not entered through it, as above); a link that leads nowhere or out of the root is an entry
// of its own (the size of the link, the length of what it names), never followed. A run
// directory's links are the job's to make: one dangling link failed every listing, one to a
// folder outside listed that folder whole.
TEST(Listing, LinksAreFollowedOnlyToWhatLiesInsideTheRoot) {
    Scratch outside;
    write_file(outside / "o.txt", "outside");
    for (int i = 0; i < 100; ++i) write_file(outside / "many" / ("f" + std::to_string(i)), "x");
    Scratch root;
    write_file(root / "data/f.txt", "12345");
    struct Link {
        std::string name;
        std::string target;
    };
    const std::vector<Link> links{
        {"in-file", "data/f.txt"},                                        // followed: a file inside
        {"in-dir", "data"},                                               // a folder shown at its own place
        {"up-in", "../" + root.path.filename().string() + "/data/f.txt"}, // out by name, inside at the end
        {"dangling", "nowhere"},                                          // 7 bytes, not followed
        {"loop-a", "loop-b"},                                             // a loop of two links
        {"loop-b", "loop-a"},                                             //
        {"out-file", (outside / "o.txt").string()},                       // a file outside
        {"out-dir", outside.path.string()},                               // a folder outside, 100 files in it
        {"proc", "/proc/self"},                                           // the whole system below it
        {"up-out", "../.."},                                              // climbs out
    };
    for (const auto& link : links) fs::create_symlink(link.target, root / link.name);
    const auto size = [](const std::string& text) { return " " + std::to_string(text.size()); };

    FileHandler handler(root.path.string());
    std::vector<std::string> shown;
    for (const auto& e : listing(handler)) {
        std::string line = e.at("item_path").get<std::string>();
        line += e.at("is_dir").get<bool>() ? "/" : " " + e.at("file_size").dump();
        shown.push_back(line);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"dangling 7", "data/", "data/f.txt 5", "in-dir/", "in-file 5",
                                               "loop-a 6", "loop-b 6", "out-dir" + size(outside.path.string()),
                                               "out-file" + size((outside / "o.txt").string()), "proc 10", "up-in 5",
                                               "up-out 5"}));
}

// A socket or a named pipe (a job's reporter listens on one in its run directory) is listed
// with one more key at the end that says what it is; files, folders and links are not, and
// the listing's text and its Json agree.
TEST(Listing, SocketsAndPipesSayWhatTheyAre) {
    Scratch root;
    write_file(root / "a.log", "x");
    write_file(root / "d/b.log", "y");
    ASSERT_EQ(::mkfifo((root / "d/pipe").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "reporter.sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("reporter.sock", root / "to-socket");

    const std::string dir = root.path.string();
    const Json entries = tevik::log::commands::list_tree(dir, "", 0, std::int64_t{0});
    std::vector<std::string> kinds;
    for (const auto& e : entries)
        kinds.push_back(e.at("item_path").get<std::string>() + " " + e.value("file_type", std::string("-")));
    EXPECT_EQ(kinds, (std::vector<std::string>{"a.log -", "d -", "d/b.log -", "d/pipe fifo", "reporter.sock socket",
                                               "to-socket socket"}));
    EXPECT_EQ(entries[4].dump(), R"({"file_name":"reporter.sock","file_size":0,"is_dir":false,"id":"0-2",)"
                                 R"("parent_id":0,"item_path":"reporter.sock","file_type":"socket"})");
    EXPECT_EQ(tevik::log::commands::list_tree_text(dir, "", 0, std::int64_t{0}), tevik::dump_json(entries));
    ::close(listener);
}

// Past a bound the listing fails with a text that names it, its number written as a reader
// writes it; at the bound it is whole. Bytes count the listing's compact JSON text.
TEST(Listing, FailsPastItsBoundOfEntriesOrBytes) {
    Scratch root;
    for (const char* name : {"a.log", "b/c.log", "b/d.log", "\xc3\xa9.log"}) write_file(root / name, "x");
    for (int i = 0; i < 1000; ++i) write_file(root / "many" / std::to_string(i), "");
    const auto list = [&](ListingBound bound) {
        return tevik::log::commands::list_tree(root.path.string(), "", 0, std::int64_t{0}, bound);
    };
    const Json whole = list({});
    ASSERT_EQ(whole.size(), 1006u);
    const std::size_t bytes = tevik::dump_json(whole).size();
    const auto entries = [](const std::string& bound) {
        return "The run directory holds more than " + bound + " entries, the most one listing may send.";
    };
    const auto text = [](std::size_t bound) {
        return "The run directory's listing takes more than " + py::grouped(static_cast<std::int64_t>(bound)) +
               " bytes of JSON text, the most one listing may send.";
    };
    const struct {
        ListingBound bound;
        std::string failure; // empty: listed whole
    } cases[] = {
        {{.entries = 1006}, ""},        {{.entries = 1005}, entries("1,005")},
        {{.entries = 4}, entries("4")}, {{.entries = 0}, entries("0")},
        {{.bytes = bytes}, ""},         {{.bytes = bytes - 1}, text(bytes - 1)},
    };
    ASSERT_GT(bytes, 10000u); // its bound is written with a separator
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        if (c.failure.empty())
            EXPECT_EQ(list(c.bound), whole);
        else
            EXPECT_FAILS_WITH(list(c.bound), py::ValueError, c.failure);
    }
}

TEST(Listing, Failures) {
    Scratch root;
    FileHandler empty(root.path.string());
    EXPECT_EQ(listing(empty), Json::array());

    FileHandler missing((root / "missing").string());
    EXPECT_THROW(listing(missing), py::FileNotFoundError);
}

// A running job writes and removes files while the run directory is listed: an entry gone
// between the directory's read and its own status (a file, a folder and what it held) is
// left out, never a failure of the listing.
TEST(Listing, EntriesThatGoMeanwhileAreLeftOut) {
    Scratch root;
    write_file(root / "kept.log", "k");
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        for (unsigned i = 0; !stop; ++i) {
            const fs::path file = root / ("capture-" + std::to_string(i % 16));
            const fs::path folder = root / ("folder-" + std::to_string(i % 4));
            write_file(file, "x");
            write_file(folder / "inner.txt", "y");
            fs::remove(file);
            fs::remove_all(folder);
        }
    });
    FileHandler handler(root.path.string());
    std::string failure;
    for (int i = 0; i < 500 && failure.empty(); ++i) {
        try {
            const Json entries = listing(handler);
            if (entries.empty() || entries.back().at("item_path") != "kept.log") failure = entries.dump();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failure, "");
}

TEST(ReadFile, ReadsTextByTheNamesEndingAndRefusesOtherTypes) {
    ExtractedArchive files{{{"a.json", "{}\n"},
                            {"b.pdf", "%PDF"},
                            {"c.xml", "<a/>\n"},
                            {"d.html", "<p>\n"},
                            {"TaskLog.Task-1", "line\r\n"}}};
    auto read = [&](const std::string& name) { return run(files.archive->read_file(name)); };
    EXPECT_EQ(read("a.json"), (Json{{"filename", "a.json"}, {"file_content", "Could not read file."}}));
    EXPECT_EQ(read("b.pdf"), (Json{{"filename", "b.pdf"}, {"file_content", "Could not read file."}}));
    EXPECT_EQ(read("c.xml").dump(), R"({"file_name":"c.xml","file_content":"<a/>\n","content_type":"text/xml"})");
    EXPECT_EQ(read("d.html").at("content_type"), "text/html");
    EXPECT_EQ(read("TaskLog.Task-1").dump(),
              R"({"file_name":"TaskLog.Task-1","file_content":"line\r\n","content_type":"text/plain"})");
    EXPECT_THROW(read("missing.txt"), py::FileNotFoundError);
    EXPECT_THROW(read("../outside.txt"), py::OSError);
}

TEST(ArchiveFiles, FirstListingExtractsTheZip) {
    Scratch scratch;
    write_zip(scratch / "job.zip", {{"TaskLog.Task-1", "log\n"}, {"sub/a.txt", "a"}});
    auto archive = Archive::create((scratch / "job.zip").string());
    EXPECT_EQ(summary(run(archive->listdir())),
              (std::vector<std::string>{R"(0-0 sub/ 0)", R"(1-0 sub/a.txt "0-0")", R"(0-1 TaskLog.Task-1 0)"}));
    EXPECT_TRUE(archive->_uncompressed);
}

TEST(ArchiveFiles, AGivenDirectoryCountsAsExtractedFromThreeVisibleEntries) {
    Scratch scratch;
    write_zip(scratch / "job.zip", {{"TaskLog.Task-1", "log\n"}});
    const std::string zip = (scratch / "job.zip").string();
    const fs::path unzip = scratch / "unzip";
    EXPECT_THROW(Archive::create(zip, unzip.string()), py::FileNotFoundError); // the parent must exist

    fs::create_directory(unzip);
    auto made = Archive::create(zip, unzip.string());
    EXPECT_EQ(made->dir, (unzip / "job").string());
    EXPECT_TRUE(fs::is_directory(made->dir));
    EXPECT_EQ(made->_tmpdir, nullptr);

    write_file(unzip / "job/one", "");
    write_file(unzip / "job/two", "");
    write_file(unzip / "job/.dot", "");
    auto two = Archive::create(zip, unzip.string());
    EXPECT_FALSE(two->_uncompressed);
    run(two->extract_archive()); // extracts into the given directory
    EXPECT_TRUE(fs::is_regular_file(unzip / "job/TaskLog.Task-1"));

    write_zip(scratch / "job.zip", {{"other", "x"}});
    auto three = Archive::create(zip, unzip.string());
    EXPECT_TRUE(three->_uncompressed);
    run(three->listdir()); // never opens the zip again
    EXPECT_FALSE(fs::exists(unzip / "job/other"));

    // Release keeps a given directory, and so does destruction.
    three->release();
    EXPECT_EQ(three->dir, (unzip / "job").string());
    three.reset();
    EXPECT_TRUE(fs::is_directory(unzip / "job"));
}

TEST(ArchiveFiles, ReleaseRemovesTheDirectoryOnceAndLeavesNothingUsable) {
    Scratch scratch;
    write_zip(scratch / "job.zip", {{"TaskLog.Task-1", "log\n"}});
    ExtractedArchive files{{{"TaskLog.Task-1", "log\n"}}};
    auto& archive = files.archive;
    archive->file = (scratch / "job.zip").string();
    run(archive->parse_archive());
    ASSERT_NE(archive->results, nullptr);
    const std::string dir = archive->dir;

    archive->release();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(archive->dir, "");
    EXPECT_EQ(archive->results, nullptr);
    archive->release();

    // With no directory left, nothing may land in the working directory instead.
    archive->_uncompressed = false;
    EXPECT_THROW(run(archive->parse_archive()), py::FileNotFoundError);
    EXPECT_THROW(run(archive->extract_archive()), py::FileNotFoundError);
    EXPECT_FALSE(fs::exists(".parsing"));
    EXPECT_FALSE(fs::exists("TaskLog.Task-1"));
}

// The temporary directory of an archive still alive when the process exits normally.
TEST(ArchiveExitDeathTest, DirectoriesOfLiveArchivesGoAtExit) {
    const SharedScratch shared;
    const std::string& place = shared.place;
    const ScopedEnv tmpdir("TMPDIR", place);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_disable(); // the archive is left alive on purpose
#endif
            auto* kept = new std::shared_ptr<Archive>(Archive::create("job.zip"));
            std::fprintf(stderr, "made %s\n", (*kept)->dir.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "made .*tevik\\.logviewer\\.");
    EXPECT_TRUE(fs::is_empty(place));
}

} // namespace
