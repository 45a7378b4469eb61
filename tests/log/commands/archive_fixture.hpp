#pragma once
// Shared pieces of the archive and reader tests: archives over a plain directory or a
// zip built on the spot, running coroutines to completion, and capturing failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tevik/log/commands/archive.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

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

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Its modification time an hour back: a file that no longer changes, whose work the memo keeps.
inline void settle(const fs::path& path) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file below tests/fixtures.
inline std::string fixture_text(const std::string& name) { return read_text(fs::path(TEVIK_FIXTURES) / name); }

// A fresh directory of the test's own, removed with its contents.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "tevik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = fs::canonical(pattern);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path operator/(const std::string& name) const { return path / name; }

    fs::path path;
};

// The messages one logger writes at debug level while this lives.
class CapturedLog {
    struct Collect : logging::Handler {
        void emit(logging::LogRecord& record) override { messages.push_back(record.getMessage()); }
        std::vector<std::string> messages;
    };

public:
    explicit CapturedLog(const std::string& name) : logger_(logging::getLogger(name)) {
        logger_->setLevel(logging::DEBUG);
        logger_->addHandler(collect_);
    }
    ~CapturedLog() {
        logger_->removeHandler(collect_);
        logger_->setLevel(logging::NOTSET);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const std::vector<std::string>& messages() const { return collect_->messages; }
    void clear() { collect_->messages.clear(); }
    std::size_t count_starting(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& m : messages()) n += m.starts_with(prefix);
        return n;
    }

private:
    std::shared_ptr<logging::Logger> logger_;
    std::shared_ptr<Collect> collect_ = std::make_shared<Collect>();
};

// Runs a coroutine on the loop until it ends; rethrows its failure.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return runtime::run_until_complete(std::move(task));
}

// The text of the failure of kind E that `action` ends with.
template <class E, class F>
std::string failure(F&& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected failure: " << error.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// The kind of failure `action` ends with ("KeyError", "ParseError"), "" when it succeeds.
template <class F>
std::string failure_kind(F&& action) {
    try {
        action();
    } catch (const py::Exception& error) {
        return error.kind();
    } catch (const std::exception& error) {
        return std::string("foreign failure: ") + error.what();
    }
    return "";
}

// "KeyError: 'id'": the kind and text of the failure `action` ends with; "" when it succeeds.
template <class F>
std::string failure_description(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return py::describe(error);
    }
    return {};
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
