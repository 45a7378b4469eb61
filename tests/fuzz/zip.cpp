// Zip extraction: whatever the archive holds, nothing lands outside the target directory,
// no symbolic link is made, and no partial file is left behind.
#include <algorithm>
#include <filesystem>
#include <set>

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/zip/reader.hpp"

namespace fs = std::filesystem;

// A member's path below the target: its "/"-separated parts without empty, "." and "..".
fs::path cleaned(std::string_view name) {
    fs::path out;
    while (!name.empty()) {
        const auto end = std::min(name.find('/'), name.size());
        const std::string_view part = name.substr(0, end);
        if (!part.empty() && part != "." && part != "..") out /= std::string(part);
        name.remove_prefix(std::min(end + 1, name.size()));
    }
    return out;
}

// Whether `file` has the extractor's temporary name, ".NAME.partial-XXXXXX" (six letters or
// digits): a member of the archive may well be named "..partial-txt" itself.
bool temporary_name(const std::string& file) {
    static constexpr std::string_view mark = ".partial-";
    const auto at = file.rfind(mark);
    if (!file.starts_with('.') || at == std::string::npos || at == 0 || file.size() != at + mark.size() + 6)
        return false;
    return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at + mark.size()), file.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The target sits two levels down, so that a member climbing out of it lands where the
    // walk below sees it.
    static const fs::path base = tevik::fuzz::scratch().path;
    static const fs::path zip = base / "input.zip";
    static const fs::path target = base / "up" / "up" / "target";
    tevik::fuzz::write_file(zip, tevik::fuzz::text(data, size));
    std::set<fs::path> members; // where the archive's own entries land
    try {
        tevik::zip::ZipReader reader(zip);
        for (const auto& name : reader.names()) members.insert(target / cleaned(name));
        for (const auto& name : reader.names()) tevik::fuzz::check(reader.contains(name), "lost member " + name);
        reader.extract_all(target, {.max_total_bytes = 64 << 20, .max_members = 10'000});
        // Every member is there, under its cleaned name, as the kind of entry it is.
        for (const auto& name : reader.names()) {
            const fs::path path = target / cleaned(name);
            const bool landed = name.ends_with('/') ? fs::is_directory(path) : fs::is_regular_file(path);
            tevik::fuzz::check(landed || path == target, "member " + name + " missing");
        }
    } catch (const tevik::py::Exception&) {}
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        const fs::path path = entry.path();
        const std::string relative = path.lexically_relative(base).string();
        tevik::fuzz::check(!entry.is_symlink(), "a symbolic link: " + relative);
        tevik::fuzz::check(
            relative == "input.zip" || relative == "up" || relative == "up/up" || relative.starts_with("up/up/target"),
            "written outside the target: " + relative);
        tevik::fuzz::check(!temporary_name(path.filename().string()) || members.contains(path),
                           "a partial file left: " + relative);
    }
    fs::remove_all(target);
    return 0;
}
