/*
 * Checks write_zip, which stores listed files under given member names, by reading the result back
 * with ZipReader. It also checks that replacing an existing zip keeps only the new members, that
 * no temporary file is left beside the output, and that a missing source file or missing output
 * folder leaves no zip and no folder behind.
 */
#include "tevik/zip/writer.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::testing::read_file;
using tevik::testing::Scratch;
using tevik::testing::write_file;
using tevik::zip::Member;
using tevik::zip::write_zip;
using tevik::zip::ZipReader;

class ZipWriter : public ::testing::Test {
protected:
    // Writes a source file into the scratch directory and returns its path, so it can be used
    // directly as a Member's file.
    fs::path put(const std::string& name, const std::string& data) { return write_file(dir_ / name, data); }

    Scratch dir_;
};

TEST_F(ZipWriter, WritesTheFilesUnderTheirMemberNamesInOrder) {
    // 100,000 repeated bytes compress well, so deflate is exercised and the full length must come
    // back.
    const std::string log(100'000, 'x'); // deflated, read back whole
    const std::vector<Member> members = {
        {"results.yaml", put("a", "report: {}\n")}, {"logs/TaskLog.Task-1", put("b", log)}, {"empty", put("c", "")}};
    write_zip(dir_ / "run.zip", members);
    // Replacing an existing zip: the new one holds only its own members.
    write_zip(dir_ / "run.zip", members);

    ZipReader reader(dir_ / "run.zip");
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"results.yaml", "logs/TaskLog.Task-1", "empty"}));
    reader.extract_all(dir_ / "out");
    EXPECT_EQ(read_file(dir_ / "out" / "results.yaml"), "report: {}\n");
    EXPECT_EQ(read_file(dir_ / "out" / "logs" / "TaskLog.Task-1"), log);
    EXPECT_EQ(read_file(dir_ / "out" / "empty"), "");
    // Nothing but the zip is left beside it (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator()), 5);
}

TEST_F(ZipWriter, AMissingFileOrFolderLeavesNoZip) {
    EXPECT_THROW(write_zip(dir_ / "run.zip", {{"results.yaml", dir_ / "missing"}}), tevik::py::FileNotFoundError);
    EXPECT_FALSE(fs::exists(dir_ / "run.zip"));
    // The parent folder is not created for the zip, and the failure is a zip::Error rather than a
    // not-found error.
    EXPECT_THROW(write_zip(dir_ / "no-such-folder" / "run.zip", {{"a", put("a", "x")}}), tevik::zip::Error);
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

} // namespace
