#include "tevik/zip/writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using tevik::zip::Member;
using tevik::zip::write_zip;
using tevik::zip::ZipReader;

class ZipWriter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tevik-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path put(const std::string& name, const std::string& data) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

TEST_F(ZipWriter, WritesTheFilesUnderTheirMemberNamesInOrder) {
    const std::string log(100'000, 'x'); // deflated, read back whole
    const std::vector<Member> members = {
        {"results.yaml", put("a", "report: {}\n")}, {"logs/TaskLog.Task-1", put("b", log)}, {"empty", put("c", "")}};
    write_zip(dir_ / "run.zip", members);
    // Replacing an existing zip: the new one holds only its own members.
    write_zip(dir_ / "run.zip", members);

    ZipReader reader(dir_ / "run.zip");
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"results.yaml", "logs/TaskLog.Task-1", "empty"}));
    reader.extract_all(dir_ / "out");
    EXPECT_EQ(read(dir_ / "out" / "results.yaml"), "report: {}\n");
    EXPECT_EQ(read(dir_ / "out" / "logs" / "TaskLog.Task-1"), log);
    EXPECT_EQ(read(dir_ / "out" / "empty"), "");
    // Nothing but the zip is left beside it (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);
}

TEST_F(ZipWriter, AMissingFileOrFolderLeavesNoZip) {
    EXPECT_THROW(write_zip(dir_ / "run.zip", {{"results.yaml", dir_ / "missing"}}), tevik::py::FileNotFoundError);
    EXPECT_FALSE(fs::exists(dir_ / "run.zip"));
    EXPECT_THROW(write_zip(dir_ / "no-such-folder" / "run.zip", {{"a", put("a", "x")}}), tevik::zip::Error);
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

} // namespace
