#include "tevik/log/commands/archive.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {

namespace posixpath = py::posixpath;
using runtime::run_blocking;

Archive::Archive(std::string archive, const std::string& unzip_dir) : ArchiveFiles(std::move(archive)) {
    if (unzip_dir.empty()) {
        _tmpdir = std::make_shared<TemporaryDirectory>(TEMP_DIR_PREFIX);
        dir = _tmpdir->name();
        return;
    }
    dir = posixpath::join(unzip_dir, posixpath::splitext(posixpath::basename(file)).first);
    // An earlier extraction is recognised by three or more visible entries.
    if (count_visible_entries(dir) > 2) _uncompressed = true;
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) py::raise_os_error(err, dir);
    }
}

Archive::~Archive() = default;

std::shared_ptr<Archive> Archive::create(std::string archive, std::string unzip_dir) {
    return std::shared_ptr<Archive>(new Archive(std::move(archive), unzip_dir));
}

void Archive::require_dir() const {
    if (dir.empty()) throw py::FileNotFoundError("The archive has no extraction directory: '" + file + "'");
}

ExtractionTarget Archive::extraction_target() const { return {file, dir, _tmpdir, extract_limits, memo}; }

boost::asio::awaitable<void> Archive::extract_archive() {
    if (_uncompressed) co_return;
    require_dir();
    // The archive outlives the extraction, which sets its mark.
    const auto self = shared_from_this();
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    const ExtractionTarget target = extraction_target();
    co_await extraction_.all(target, _uncompressed);
}

void Archive::release() {
    if (!_tmpdir) return;
    _tmpdir->cleanup();
    if (memo) memo->forget_written(dir);
    dir.clear();
    results.reset();
}

boost::asio::awaitable<std::shared_ptr<Archive>> Archive::enter() {
    auto self = shared_from_this();
    co_await extract_archive();
    co_await parse_archive();
    co_return self;
}

// What a parse left: its reader (the archive holds it; the memo only points at it, as the
// reader holds the archive) and the health document it read.
struct Archive::Parsed {
    std::weak_ptr<parser::BaseResultsParser> reader;
    Json health;
};

boost::asio::awaitable<void> Archive::parse_archive(bool result_store) {
    const auto self = shared_from_this();
    // Writing the parse cache is the parse's own business: never answered from the memo.
    if (!memo || result_store) co_return co_await parse_now(result_store);
    auto make = [self]() -> runtime::Task<Made<Parsed>> {
        // A zip written a moment ago (a live run's, just registered) is waited for until no
        // rewrite could pass unseen: else its first parse, however long, would not be kept.
        if (const auto wait = settling_time(self->file); wait.count() > 0) co_await runtime::sleep_for(wait);
        // Every file whose presence or content a parse looks at, identified before it runs.
        FileSet files;
        files.add(self->file);
        files.add(posixpath::join(self->dir, settings::CACHED_RESULT_FILE));
        files.add(posixpath::join(self->dir, settings::TEVIK_HEALTH_FILE));
        std::vector<std::string> documents;
        for (const auto& entry : parser::FILE2PARSER())
            documents.push_back(posixpath::join(self->dir, entry.file_name));
        for (const auto& path : documents) files.add(path);
        co_await self->parse_now(false);
        // A member that the parse extracted was absent when identified: it counts as it was
        // extracted, before the reader read it.
        for (const auto& path : documents)
            if (const FileIdentity* extracted = self->memo->written_as(path)) files.written(path, *extracted);
        // The readers after the one that answered were not tried: their files coming later (a
        // whole extraction's) change nothing that a parse gives.
        const auto& table = parser::FILE2PARSER();
        std::size_t answered = table.size();
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].factory == self->_result_parser) answered = i;
        for (std::size_t i = answered + 1; i < table.size(); ++i) files.remove(documents[i]);
        // The reader is the archive's anyway: the memo's own share is small.
        auto parsed = std::make_shared<const Parsed>(Parsed{self->results, self->health});
        co_return Made<Parsed>{std::move(parsed), 1024, std::move(files)};
    };
    std::string key = "parse\n" + file + "\n" + dir;
    for (;;) {
        const auto parsed = co_await memo->get<Parsed>(key, make);
        if (auto reader = parsed->reader.lock()) {
            results = std::move(reader);
            health = parsed->health;
            co_return;
        }
        memo->erase(key); // released since: parse again
    }
}

runtime::Task<void> Archive::parse_now(bool result_store) {
    auto body = parse_flagged(result_store);
    co_await file_flag(PARSING_FLAG, dir, std::move(body));
}

runtime::Task<void> Archive::settle_extraction() {
    if (_uncompressed) co_return;
    co_await extraction_.settle();
}

runtime::Task<std::shared_ptr<parser::BaseResultsParser>> Archive::try_reader(const parser::ReaderEntry& entry) {
    _result_parser = entry.factory;
    std::exception_ptr failure;
    try {
        auto reader = entry.factory(shared_from_this());
        co_return co_await reader->parse();
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    archive_logger().debug(py::str_format("Exception encountered when parsing file: {}", {entry.file_name}),
                           logging::ExcInfo(failure));
    co_return nullptr;
}

runtime::Task<void> Archive::parse_flagged(bool result_store) {
    const auto self = shared_from_this();
    const std::string cache_path = posixpath::join(dir, settings::CACHED_RESULT_FILE);
    const std::string health_path = posixpath::join(dir, settings::TEVIK_HEALTH_FILE);
    health = co_await _read_parsed_result(health_path);

    if (os::exists(cache_path)) {
        _result_parser = &parser::make_reader<parser::BaseResultsParser>;
        Json cached = co_await _read_parsed_result(cache_path);
        auto reader = std::make_shared<parser::BaseResultsParser>(self);
        reader->results = std::make_shared<Json>(std::move(cached));
        results = reader;
        if (py::truthy(*reader->results)) {
            reader->base_parse();
            co_return;
        }
    }

    // The road is chosen, and the present files noted, while no extraction writes to `dir`.
    co_await settle_extraction();
    std::shared_ptr<parser::BaseResultsParser> winner;
    if (count_visible_entries(dir, 1) > 0) {
        std::vector<const parser::ReaderEntry*> present;
        for (const auto& entry : parser::FILE2PARSER())
            if (os::exists(posixpath::join(dir, entry.file_name))) present.push_back(&entry);
        for (const auto* entry : present) {
            winner = co_await try_reader(*entry);
            if (winner) break;
        }
    } else {
        auto open = [path = file] { return std::make_shared<zip::ZipReader>(path); };
        auto zip = co_await run_blocking(std::move(open));
        archive_logger().debug(py::str_format("unzip to cached_directory: {}", {dir}));
        const ExtractionTarget target = extraction_target();
        for (const auto& entry : parser::FILE2PARSER()) {
            if (!zip->contains(entry.file_name)) continue;
            co_await extraction_.member(target, zip, entry.file_name);
            winner = co_await try_reader(entry);
            if (winner) break;
        }
    }
    if (!winner) throw py::Exception(py::str_format("Result {} could not be parsed", {file}));
    results = winner;
    if (result_store) co_await _write_parsed_result(cache_path, *winner->results);
}

boost::asio::awaitable<Json> Archive::_read_parsed_result(std::string cached_result_file) {
    if (!os::exists(cached_result_file)) co_return nullptr;
    archive_logger().debug(py::str_format("Load cached json results from: {}", {cached_result_file}));
    std::exception_ptr failure;
    try {
        auto job = [path = cached_result_file] { return load_json_file(path); };
        co_return co_await run_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    archive_logger().debug(
        py::str_format("Exception encountered when read json cache file: {}", {py::failure_text(failure)}));
    co_return nullptr;
}

boost::asio::awaitable<void> Archive::_write_parsed_result(std::string cached_result_file, Json parsed_result) {
    auto job = [path = std::move(cached_result_file), value = std::move(parsed_result)] {
        write_cache_file(path, value);
    };
    co_await run_blocking(std::move(job));
}

boost::asio::awaitable<void> Archive::files_ready() { co_await extract_archive(); }

} // namespace tevik::log::commands
