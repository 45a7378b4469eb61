/*
 * Runs one archive's extractions one at a time under its lock, with the opening and the writing
 * done on the worker pool, then records what was written. identified reads each new file's
 * identity, and tell hands those identities to the memo while the folder still exists. all() skips
 * members that member() extracted and that are still on disk. member() checks for its file both
 * before and after waiting for the lock. settle() only waits out a running extraction.
 */
#include "tevik/log/commands/extraction.hpp"

#include "tevik/log/commands/memo.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/os/directory.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {

using runtime::run_blocking;

// Defined with the extraction, which logs as a part of the archive module.
logging::Logger& archive_logger() {
    static const auto instance = logging::getLogger("tevik.log.commands.archive");
    return *instance;
}

namespace {

// The files written below `dir`, as they are now that they are written.
using Written = std::vector<std::pair<std::string, FileIdentity>>;

// Pairs each written member's full path with its identity as read right after the write, for the
// memo.
Written identified(const std::string& dir, const std::vector<std::string>& files) {
    Written written;
    written.reserve(files.size());
    for (const auto& file : files) {
        std::string path = py::posixpath::join(dir, file);
        FileIdentity identity = identify(path);
        written.emplace_back(std::move(path), identity);
    }
    return written;
}

void tell(const ExtractionTarget& target, const Written& written) {
    // A folder released while its extraction ran is gone with what the memo noted of it.
    if (!target.memo || !os::exists(target.dir)) return;
    for (const auto& [path, identity] : written) target.memo->written(path, identity);
}

} // namespace

runtime::Task<void> Extraction::all(ExtractionTarget target, bool& done) {
    auto guard = co_await lock_.lock();
    // This is checked again under the lock, so a caller that waited behind a finished all()
    // returns without reopening the zip.
    if (done) co_return;
    auto open = [path = target.zip] { return zip::ZipReader(path); };
    auto reader = co_await run_blocking(std::move(open));
    archive_logger().debug("extract all %s", py::posixpath::basename(target.zip));
    // The job captures a copy of extracted_ taken under the lock, so the pool thread never reads
    // the member set itself.
    auto extract = [reader = std::move(reader), target, extracted = extracted_]() mutable {
        std::set<std::string, std::less<>> skip;
        // A member() name is skipped only while its file still exists, so one deleted since then
        // is written again.
        for (const auto& name : extracted)
            if (os::exists(py::posixpath::join(target.dir, name))) skip.insert(name);
        return identified(target.dir, reader.extract_all(target.dir, target.limits, skip));
    };
    const Written written = co_await run_blocking(std::move(extract));
    tell(target, written);
    done = true;
}

runtime::Task<void> Extraction::member(ExtractionTarget target, std::shared_ptr<zip::ZipReader> zip, std::string name) {
    const std::string path = py::posixpath::join(target.dir, name);
    // The check before the lock spares the wait when the file is there; the one after it catches a
    // file written while this waited.
    if (os::exists(path)) co_return;
    auto guard = co_await lock_.lock();
    if (os::exists(path)) co_return;
    auto job = [zip, name, target] {
        zip->extract(name, target.dir, target.limits);
        return identified(target.dir, {name});
    };
    const Written written = co_await run_blocking(std::move(job));
    extracted_.insert(std::move(name));
    tell(target, written);
}

runtime::Task<void> Extraction::settle() {
    // When nothing holds the lock, nothing runs and this returns at once; otherwise taking the
    // lock and dropping it at scope end waits for the current holder.
    if (!lock_.locked()) co_return;
    auto guard = co_await lock_.lock();
}

std::size_t count_visible_entries(const std::string& dir, std::size_t enough) {
    std::size_t n = 0;
    try {
        os::DirectoryReader reader(dir);
        while (n < enough) {
            const auto name = reader.next();
            if (!name) break;
            // Hidden names are read but not counted, so enough bounds only the visible entries.
            n += !name->starts_with('.');
        }
    } catch (const py::OSError&) {}
    return n;
}

} // namespace tevik::log::commands
