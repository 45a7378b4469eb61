#pragma once
// Writing a result zip: a job's archive is made of files that lie on disk.
//
//     zip::write_zip(archive_dir / "run-1.zip", {{"results.yaml", run_dir / "results.yaml"}});
//
// The zip appears whole or not at all: it is written under a temporary name beside its
// final place and renamed into place when complete, so a reader that looks for it by name
// never sees half of it. Blocking code: run it on the worker pool when on the loop.
#include <filesystem>
#include <string>
#include <vector>

#include "tevik/zip/reader.hpp"

namespace tevik::zip {

struct Member {
    std::string name;           // the member name, "/" between folders
    std::filesystem::path file; // the file whose bytes it holds
};

// Writes a new zip at `archive` (replacing one that is there) with the members in the order
// given, deflated. FileNotFoundError when a member's file is missing, Error when the zip
// cannot be written; nothing is left at `archive` then.
void write_zip(const std::filesystem::path& archive, const std::vector<Member>& members);

} // namespace tevik::zip
