#pragma once
// A scratch directory of the test's own, and whole files written and read back.
//
//   Scratch scratch;
//   write_file(scratch / "logs/a.log", "one\n"); // parent folders are made; gives the path
//   append_file(scratch / "logs/a.log", "two\n");
//   EXPECT_EQ(read_file(scratch / "logs/a.log"), "one\n");
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tevik::testing {

namespace fs = std::filesystem;

// A fresh directory below the temporary directory (its canonical path), removed with its
// contents when this goes. Free of the test framework: the fuzz targets use it too.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "tevik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path = fs::canonical(pattern);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path operator/(const fs::path& name) const { return path / name; }

    fs::path path;
};

// Writes `data` byte for byte, making the parent folders first; gives `path` back.
fs::path write_file(const fs::path& path, std::string_view data);
// Appends `data` byte for byte to the end of the file (made when missing); gives `path` back.
fs::path append_file(const fs::path& path, std::string_view data);
// The whole file byte for byte; a test failure (and "") when it cannot be read.
std::string read_file(const fs::path& path);
// A file below tests/fixtures.
std::string fixture_text(const std::string& name);

} // namespace tevik::testing
