#pragma once
// Reading result zips and extracting them safely: nothing is written outside
// the target directory, no symbolic link is created or followed below it, and
// members are streamed to disk under bounds that stop zip bombs.
//
// Blocking code: run it on the worker pool. A ZipReader is not thread-safe;
// the caller runs one extraction of an archive at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tevik/py/errors.hpp"

struct zip;

namespace tevik::zip {

// A damaged, truncated, encrypted or otherwise unreadable archive or member.
class Error : public py::Exception {
public:
    explicit Error(const std::string& what) : py::Exception(what) {}
    const char* kind() const noexcept override { return "BadZipFile"; }
};

// An extraction that would exceed its ExtractLimits.
class LimitError : public Error {
public:
    explicit LimitError(const std::string& what) : Error(what) {}
    const char* kind() const noexcept override { return "ExtractLimitError"; }
};

// An extraction given up because its ExtractLimits::stop said so.
class ExtractStopped : public Error {
public:
    explicit ExtractStopped(const std::string& what) : Error(what) {}
    const char* kind() const noexcept override { return "ExtractStopped"; }
};

// Bounds of one extract() or extract_all() call. Bytes are counted as written,
// never taken from the sizes the archive declares.
struct ExtractLimits {
    std::uint64_t max_total_bytes = std::uint64_t{16} << 30;
    std::uint64_t max_members = 1'000'000;
    // Asked before each member and each block written; true ends the call with
    // ExtractStopped (nobody waits for it any more, say).
    bool (*stop)() = nullptr;
};

class ZipReader {
public:
    // Reads the member directory. Throws FileNotFoundError, OSError, or Error
    // ("File is not a zip file" for anything without a readable directory).
    explicit ZipReader(const std::filesystem::path& archive);
    ~ZipReader();
    ZipReader(ZipReader&& other) noexcept;
    ZipReader& operator=(ZipReader&& other) noexcept;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Member names in archive order, duplicates included.
    const std::vector<std::string>& names() const { return names_; }
    bool contains(std::string_view name) const;

    // Writes one member below target_dir and returns where it landed. With
    // duplicate names the last member wins. Throws KeyError for a missing name.
    std::filesystem::path extract(std::string_view name, const std::filesystem::path& target_dir,
                                  const ExtractLimits& limits = {});

    // Writes every member in archive order, but those named in `skip` (members
    // already in place), and returns the files written, relative to target_dir
    // ("a/b.txt"), in that order. On failure (or a stop) the members written
    // before stay; the failing member leaves nothing behind.
    std::vector<std::string> extract_all(const std::filesystem::path& target_dir, const ExtractLimits& limits = {},
                                         const std::set<std::string, std::less<>>& skip = {});

private:
    struct Budget;
    class Target;
    std::filesystem::path extract_index(std::uint64_t index, Target& target, Budget& budget, std::vector<char>& buffer);

    std::filesystem::path path_;
    ::zip* archive_ = nullptr;
    std::vector<std::string> names_;
    std::unordered_map<std::string_view, std::uint64_t> index_;
};

} // namespace tevik::zip
