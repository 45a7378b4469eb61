#pragma once
// Shared pieces of the archive and reader tests: archives over a plain directory or a
// zip built on the spot, running coroutines to completion, and capturing log lines. Scratch
// directories, files and failures come from tests/support, included here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/captured_log.hpp"
#include "support/env.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::testing {

namespace fs = std::filesystem;

inline void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << code;
    for (const auto& [name, data] : members) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Its modification time an hour back: a file that no longer changes, whose work the memo keeps.
inline void settle(const fs::path& path) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Runs a coroutine on the loop until it ends; rethrows its failure.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return runtime::run_until_complete(std::move(task));
}

// An archive whose extraction directory already holds the given files; its zip is never
// opened. Clears the archive's reader and memo on destruction (both hold the archive too).
class ExtractedArchive {
public:
    explicit ExtractedArchive(const std::vector<std::pair<std::string, std::string>>& files = {})
        : archive(log::commands::Archive::create("/nonexistent/job.zip")) {
        archive->_uncompressed = true;
        for (const auto& [name, data] : files) add(name, data);
    }
    ~ExtractedArchive() {
        archive->results.reset();
        archive->memo.reset(); // executions kept there hold the archive
    }
    ExtractedArchive(const ExtractedArchive&) = delete;
    ExtractedArchive& operator=(const ExtractedArchive&) = delete;

    void add(const std::string& name, const std::string& data) const { write_file(path(name), data); }
    // What the archive's current reader tells its section views; nothing without one.
    log::commands::parser::ResultContext result_context() const {
        return archive->results ? archive->results->result_context() : log::commands::parser::ResultContext{};
    }
    std::string path(const std::string& name) const { return archive->dir + "/" + name; }

    std::shared_ptr<log::commands::Archive> archive;
};

// A reader of type R over an extraction directory that holds one result document.
template <class R>
struct DocumentReader {
    DocumentReader(const std::string& name, const std::string& document)
        : files({{name, document}}), reader(std::make_shared<R>(files.archive)) {}

    // A copy: a test may drop the reader before it looks at the result.
    Json parse() {
        run(reader->parse());
        return *reader->results;
    }
    std::string parse_failure() {
        return failure_description([this] { run(reader->parse()); });
    }

    ExtractedArchive files;
    std::shared_ptr<R> reader;
};

} // namespace tevik::testing
