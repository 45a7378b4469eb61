/*
 * Writes, appends and reads whole files in binary mode, so the bytes pass through unchanged. A
 * failed write, append or read is reported as a non-fatal test failure rather than an exception,
 * and the helper still returns, so the calling test keeps running.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tevik::testing {

fs::path write_file(const fs::path& path, std::string_view data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream state after the write catches both a file that would not open and a short write.
    if (!out) ADD_FAILURE() << "could not write " << path;
    return path;
}

fs::path append_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) ADD_FAILURE() << "could not append to " << path;
    return path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "could not read " << path;
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture directory comes from the TEVIK_FIXTURES macro, with `name` appended as a relative
// path.
std::string fixture_text(const std::string& name) { return read_file(fs::path(TEVIK_FIXTURES) / name); }

} // namespace tevik::testing
