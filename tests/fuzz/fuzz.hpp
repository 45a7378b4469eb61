#pragma once
// Shared pieces of the libFuzzer targets: the input as text, checks, and a scratch
// directory for the parsers that take a file.
//
// Every target catches the failures the system raises on purpose (py::Exception and its
// kinds) and nothing else: any other exception escaping a parser is a finding, as is a
// sanitizer report, a crash, a hang or a broken check below.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace tevik::fuzz {

namespace fs = std::filesystem;

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property the way a sanitizer would, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline void check(bool holds, const std::string& what) {
    if (!holds) fail(what);
}

// A directory of this process below $TMPDIR, removed at exit.
inline const testing::Scratch& scratch() {
    static const testing::Scratch dir;
    return dir;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write " + path.string());
}

} // namespace tevik::fuzz
