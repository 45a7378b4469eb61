/*
 * Checks which zip of a run look_for_run_archive picks below an archive root, and why it passes
 * over the rest. One real zip is written and read back once; each case then clears the root and
 * places copies of it at its listed paths, whole or damaged as its Form says, or a folder in its
 * place. The look for run-7.zip must return the full path of the expected whole zip, or none. It
 * must also return, in the case's order, the paths it could not open, each with a reason that is
 * not empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "tevik/log/commands/livecore.hpp"
#include "tevik/zip/writer.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::log::commands::look_for_run_archive;
using namespace tevik::testing;

// What lies at a path below the archive root: the run's zip as the job leaves it on the way.
enum class Form { whole, first_half, all_but_last_byte, empty, text, folder };

struct Case {
    const char* what;
    std::vector<std::pair<std::string, Form>> below_root;
    // A path relative to the root; an empty string expects no whole zip at all.
    std::string whole; // "" for none
    // The relative paths expected to be reported as unopened, in the order the look gives them.
    std::vector<std::string> unopened;
};

// The last case expects no unopened paths: the half-written 24-06 copy lies after the first whole
// one and must not be looked at.
const Case kCases[] = {
    {"nothing yet", {}, "", {}},
    {"the whole zip", {{"24-05/run-7.zip", Form::whole}}, "24-05/run-7.zip", {}},
    {"its first half", {{"24-05/run-7.zip", Form::first_half}}, "", {"24-05/run-7.zip"}},
    {"its end record cut short", {{"24-05/run-7.zip", Form::all_but_last_byte}}, "", {"24-05/run-7.zip"}},
    {"an empty file", {{"24-05/run-7.zip", Form::empty}}, "", {"24-05/run-7.zip"}},
    {"a file that is no zip", {{"24-05/run-7.zip", Form::text}}, "", {"24-05/run-7.zip"}},
    {"a folder of its name", {{"24-05/run-7.zip", Form::folder}}, "", {"24-05/run-7.zip"}},
    {"a whole one listed after one being written",
     {{"24-05/run-7.zip", Form::first_half}, {"24-06/run-7.zip", Form::whole}},
     "24-06/run-7.zip",
     {"24-05/run-7.zip"}},
    {"the first whole one listed, those after it not looked at",
     {{"24-05/run-7.zip", Form::whole}, {"24-06/run-7.zip", Form::first_half}, {"24-07/run-7.zip", Form::whole}},
     "24-05/run-7.zip",
     {}},
};

TEST(RunArchiveLook, TakesTheFirstZipOfTheRunThatOpensWholeAndSaysWhyOthersDidNot) {
    Scratch scratch;
    const fs::path member = write_file(scratch / "made/TaskLog.Task-1", std::string(64 * 1024, 'x'));
    // The member is written to a zip outside the archive root, so the cases only ever see copies
    // of its bytes.
    tevik::zip::write_zip(scratch / "made/run-7.zip", {{"TaskLog.Task-1", member}});
    const std::string zip = read_file(scratch / "made/run-7.zip");

    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path root = scratch / "archive";
        // Clearing the root removes the previous case's files, so each case sees only its own
        // paths.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [name, form] : c.below_root) {
            const fs::path path = root / name;
            switch (form) {
                case Form::whole:
                    write_file(path, zip);
                    break;
                case Form::first_half:
                    write_file(path, zip.substr(0, zip.size() / 2));
                    break;
                case Form::all_but_last_byte:
                    // The zip's end record lies at the end of the file, so dropping one byte
                    // leaves that record one byte short.
                    write_file(path, zip.substr(0, zip.size() - 1));
                    break;
                case Form::empty:
                    write_file(path, "");
                    break;
                case Form::text:
                    write_file(path, "not a zip yet\n");
                    break;
                // A directory with the zip's name, which the look must report rather than take.
                case Form::folder:
                    fs::create_directories(path);
                    break;
            }
        }

        const auto look = look_for_run_archive(root.string(), "run-7.zip");

        // Both sides fall back to an empty string, so no whole zip on either side compares equal.
        EXPECT_EQ(look.whole.value_or(""), c.whole.empty() ? "" : (root / c.whole).string());
        std::vector<std::string> unopened;
        for (const auto& [path, why] : look.unopened) {
            unopened.push_back(path);
            EXPECT_FALSE(why.empty()) << path;
        }
        std::vector<std::string> expected;
        for (const auto& name : c.unopened) expected.push_back((root / name).string());
        // Comparing whole vectors checks the order of the unopened paths as well as which paths
        // they are.
        EXPECT_EQ(unopened, expected);
    }
}

} // namespace
