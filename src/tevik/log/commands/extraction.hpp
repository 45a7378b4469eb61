#pragma once
// Extracting an archive's zip into its directory: the whole zip once, or single root members
// on demand, never two at once; and recognising a directory that an extraction filled. Each
// file extracted is written once: the whole extraction leaves the members extracted before it
// in place, and the memo is told of every file written (Memo::written).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tevik/logging/logger.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/zip/reader.hpp"

namespace tevik::log::commands {

class Memo;
class TemporaryDirectory;

// The archive module's logger "tevik.log.commands.archive", which the extraction logs through
// as a part of that module.
logging::Logger& archive_logger();

// Where a zip goes. `keep` holds an owned extraction directory, so that it outlives every job
// that writes into it (null for a directory of the caller's); `memo`, when given, is told of
// the files written.
struct ExtractionTarget {
    std::string zip;
    std::string dir;
    std::shared_ptr<TemporaryDirectory> keep;
    zip::ExtractLimits limits;
    std::shared_ptr<Memo> memo;
};

// The extractions of one archive, one at a time; the blocking work runs on the pool.
class Extraction {
public:
    // Extracts every member unless `done` is set, also looked at again once the turn has come
    // (a caller that waited finds the mark the first one set); sets `done` on success only, so a
    // failed extraction can be tried again. `done` must outlive the call. Members that member()
    // extracted stay as they are.
    runtime::Task<void> all(ExtractionTarget target, bool& done);
    // Extracts the root member `name` of the open `zip` unless the directory holds it already.
    runtime::Task<void> member(ExtractionTarget target, std::shared_ptr<zip::ZipReader> zip, std::string name);
    // Waits for an extraction under way, so that the directory is seen whole.
    runtime::Task<void> settle();

private:
    runtime::AsyncLock lock_;
    // The names of the members that member() extracted.
    std::set<std::string, std::less<>> extracted_;
};

// Entries directly in `dir` whose names do not begin with ".", counted up to `enough`. An
// unreadable directory counts what could be read.
std::size_t count_visible_entries(const std::string& dir, std::size_t enough = SIZE_MAX);

} // namespace tevik::log::commands
