// The archive's parse: the road through the zip or the directory, the reader table, the
// parse cache, the health file and the marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"
#include "tevik/log/commands/parser/yamlreader.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/zip/reader.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::Archive;
using tevik::log::commands::parser::BaseResultsParser;
using tevik::log::commands::parser::make_reader;
using tevik::log::commands::parser::RawParser;
using tevik::log::commands::parser::YamlResultParser;
using tevik::runtime::Task;
using namespace tevik::testing;
namespace py = tevik::py;

// The fixture's result document, which YamlResultParser is expected to accept. Tests that need
// that reader to fail write unclosed YAML in its place.
const std::string kYaml = fixture_text("yamlreader/results.yaml");
// Names parse_archive looks for in the extraction directory: a stored model that replaces the
// readers, and a health document that each parse reads into Archive::health.
constexpr const char* kCache = "results_cache.json";
constexpr const char* kHealth = "tevik_health.json";

// Sorted names of the directory's top level only, dot entries included. Expectations are therefore
// written as sorted vectors, and a nested member shows only as its first component.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True only when the reader is non-null and its dynamic type is exactly Reader. A YamlResultParser
// therefore does not count as a BaseResultsParser, which lets tests tell a cache-loaded reader
// from a parsing one.
template <class Reader>
bool holds(const std::shared_ptr<BaseResultsParser>& reader) {
    return reader && typeid(*reader) == typeid(Reader);
}

// Archives made through zipped or keep are listed in kept_, so that TearDown can drop their
// readers. log_ captures the archive logger's messages for the expectations on the zip road.
class Parse : public ::testing::Test {
protected:
    // A fresh archive over a zip with these members.
    std::shared_ptr<Archive> zipped(const std::vector<std::pair<std::string, std::string>>& members) {
        // Every call rewrites the same job.zip, so a test uses one zipped archive. zip_path() is
        // also the path that failure messages name.
        write_zip(zip_path(), members);
        return keep(Archive::create(zip_path()));
    }
    std::shared_ptr<Archive> keep(std::shared_ptr<Archive> archive) {
        kept_.push_back(archive);
        return archive;
    }
    std::string zip_path() const { return (scratch_ / "job.zip").string(); }
    // The message of the failure the parse ends with.
    std::string parse_failure(const std::shared_ptr<Archive>& archive) {
        return failure<py::Exception>([&] { run(archive->parse_archive()); });
    }
    void TearDown() override {
        for (auto& archive : kept_) archive->results.reset();
    }

    Scratch scratch_;
    CapturedLog log_{"tevik.log.commands.archive"};
    std::vector<std::shared_ptr<Archive>> kept_;
};

TEST_F(Parse, ZipRoadExtractsOnlyTheTriedMemberThenTheDirectoryRoadFollows) {
    auto archive = zipped({{"notes.txt", "n"}, {"results.yaml", kYaml}, {"TaskLog.Task-1", "x\n"}, {"sub/a", "a"}});
    // The first parse finds an empty directory and takes the zip road, which logs one unzip
    // message; the second parse finds results.yaml already there, reads the directory and logs
    // nothing.
    run(archive->parse_archive());
    const auto first = archive->results;
    EXPECT_TRUE(holds<YamlResultParser>(first));
    EXPECT_EQ(archive->_result_parser, &make_reader<YamlResultParser>);
    // Only the member the winning reader tried is written. The YAML reader succeeded first, so
    // TaskLog.Task-1, notes.txt and sub/a stay in the zip, and _uncompressed stays false.
    EXPECT_EQ(entries(archive->dir), std::vector<std::string>{"results.yaml"});
    EXPECT_FALSE(archive->_uncompressed);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"unzip to cached_directory: " + archive->dir});

    log_.clear();
    run(archive->parse_archive());
    EXPECT_TRUE(holds<YamlResultParser>(archive->results));
    EXPECT_NE(archive->results, first); // every parse builds a new reader
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(Parse, AFailingReaderIsLoggedAndTheNextKeyWinsOnBothRoads) {
    // results.yaml is tried first and fails, and its exception is logged; RawParser then takes
    // TaskLog.Task-1. Both tried members are therefore extracted.
    auto archive = zipped({{"results.yaml", "report: [unclosed"}, {"TaskLog.Task-1", "x\n"}});
    run(archive->parse_archive());
    EXPECT_TRUE(holds<RawParser>(archive->results));
    EXPECT_EQ(entries(archive->dir), (std::vector<std::string>{"TaskLog.Task-1", "results.yaml"}));
    EXPECT_EQ(log_.count_starting("Exception encountered when parsing file: results.yaml"), 1u);

    run(archive->parse_archive()); // now from the directory, same order, same outcome
    EXPECT_TRUE(holds<RawParser>(archive->results));
    EXPECT_EQ(log_.count_starting("Exception encountered when parsing file: results.yaml"), 2u);
    // Still one unzip message: the second parse found the directory populated and never opened the
    // zip.
    EXPECT_EQ(log_.count_starting("unzip to cached_directory"), 1u);
}

TEST_F(Parse, NoReaderFileAtTheZipsRootFailsWithNothingExtracted) {
    // Reader files are looked for at the zip's root only, so members under job/ match nothing. The
    // failure names the zip path and leaves results null.
    auto archive = zipped({{"job/results.yaml", kYaml}, {"job/TaskLog.Task-1", "x\n"}});
    EXPECT_EQ(parse_failure(archive), "Result " + zip_path() + " could not be parsed");
    EXPECT_TRUE(entries(archive->dir).empty()); // the marker went too
    EXPECT_EQ(archive->results, nullptr);
}

TEST_F(Parse, ADirectoryHoldingOnlyDotEntriesTakesTheZipRoad) {
    auto archive = zipped({{"results.yaml", kYaml}});
    // Entries whose names start with a dot do not count as extracted content, so the parse still
    // takes the zip road. The marker is gone at the end, while .other stays.
    write_file(fs::path(archive->dir) / ".parsing", ""); // left behind by an earlier run
    write_file(fs::path(archive->dir) / ".other", "");
    run(archive->parse_archive());
    EXPECT_TRUE(holds<YamlResultParser>(archive->results));
    EXPECT_EQ(entries(archive->dir), (std::vector<std::string>{".other", "results.yaml"}));
}

TEST_F(Parse, TheMarkerLiesInTheDirectoryOnlyWhileAParseRuns) {
    auto archive = zipped({{"results.yaml", kYaml}});
    const fs::path marker = fs::path(archive->dir) / ".parsing";
    bool seen = false;
    // Records whether the marker exists at the moment it runs. It is gathered after the parse and
    // runs while the parse is suspended, so the marker must already be in place by then.
    auto probe = [&]() -> Task<void> {
        seen = fs::exists(marker);
        co_return;
    };
    std::vector<Task<void>> both;
    both.push_back(archive->parse_archive()); // suspends on the pool before the probe runs
    both.push_back(probe());
    run(tevik::runtime::gather_or_throw(std::move(both)));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(marker));

    // The directory now holds a broken document, so the next parse takes the directory road and
    // fails. It must still remove the marker on the way out.
    fs::remove(fs::path(archive->dir) / "results.yaml");
    write_file(fs::path(archive->dir) / "results.yaml", "report: [unclosed");
    EXPECT_THROW(run(archive->parse_archive()), py::Exception);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Parse, ACacheHoldingAModelReplacesTheReaders) {
    // A raw parse of a task log gives a model; its JSON is then planted as the cache beside a
    // valid YAML document.
    ExtractedArchive model{{{"TaskLog.Task-1", "x\n"}}};
    run(model.archive->parse_archive());
    const Json cached = *model.archive->results->results;

    ExtractedArchive files{{{"results.yaml", kYaml}, {kCache, cached.dump()}}};
    auto& archive = files.archive;
    // _uncompressed is cleared and file points at a zip that does not exist, so success shows that
    // the populated directory is read without touching the zip.
    archive->_uncompressed = false;
    archive->file = zip_path(); // never opened
    run(archive->parse_archive());
    EXPECT_TRUE(holds<BaseResultsParser>(archive->results));
    EXPECT_EQ(archive->_result_parser, &make_reader<BaseResultsParser>);
    // The cached model wins over the YAML reader and is reproduced exactly, including the raw
    // result_format it was built with.
    EXPECT_EQ(*archive->results->results, cached);
    EXPECT_EQ(archive->results->get_overview().at("result_format"), "raw");
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Load cached json results from: " + files.path(kCache)});
}

TEST_F(Parse, ACacheWithoutAModelLetsTheReadersRun) {
    // Four caches that hold no model: an empty object, an array, null and invalid JSON. In each
    // case the YAML reader still produces the result.
    for (const std::string cache : {"{}", "[]", "null", "not json"}) {
        ExtractedArchive files{{{"results.yaml", kYaml}, {kCache, cache}}};
        run(files.archive->parse_archive());
        EXPECT_TRUE(holds<YamlResultParser>(files.archive->results)) << cache;
    }
    // Of the four, only the invalid text fails to read as JSON, so exactly one cache exception is
    // logged.
    EXPECT_EQ(log_.count_starting("Exception encountered when read json cache file: "), 1u);

    // When no reader parses either, the bare reader of the empty cache stays.
    ExtractedArchive bare{{{kCache, "{}"}, {"other.txt", ""}}};
    EXPECT_THROW(run(bare.archive->parse_archive()), py::Exception);
    // Unlike a failed zip road, this failure leaves a reader in place.
    EXPECT_TRUE(holds<BaseResultsParser>(bare.archive->results));
}

TEST_F(Parse, StoredResultsAreWrittenInTheCacheFormatAndLoadedNextTime) {
    std::string yaml = kYaml;
    // Swaps the 13-character name line for one ending in a two-byte character, to show how
    // non-ASCII text is written to the cache.
    yaml.replace(yaml.find("name: nightly"), 13, "name: nightly-\xc3\xa9");
    ExtractedArchive files{{{"results.yaml", yaml}}};
    auto& archive = files.archive;
    // parse_archive(true) also writes the parsed model to the cache file read below.
    run(archive->parse_archive(true));
    const Json model = *archive->results->results;
    const std::string text = read_file(files.path(kCache));
    EXPECT_TRUE(text.starts_with(R"({"meta": {"suite_name": "nightly-\u00e9", "result_id": )")) << text.substr(0, 80);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    // The next parse finds the cache and returns a BaseResultsParser holding the same model, whose
    // sections stay reachable.
    run(archive->parse_archive());
    EXPECT_TRUE(holds<BaseResultsParser>(archive->results));
    EXPECT_EQ(*archive->results->results, model);
    EXPECT_NE(archive->results->get_section("1"), nullptr);

    // Number and key formatting of _write_parsed_result: keys keep insertion order (b before a)
    // and the separators are ", " and ": ". 1e15 is written in full with .0, while 1e16 and 1e-5
    // switch to exponents as 1e+16 and 1e-05. 0.0001 stays plain, and 75.0 keeps its .0.
    const Json small = Json::parse(R"({"b": [1.5, "\u00e9", null, 1e15, 1e16, 0.0001, 1e-5, 75.0], "a": {}})");
    run(archive->_write_parsed_result(files.path("small.json"), small));
    EXPECT_EQ(read_file(files.path("small.json")),
              R"({"b": [1.5, "\u00e9", null, 1000000000000000.0, 1e+16, 0.0001, 1e-05, 75.0], "a": {}})");
}

TEST_F(Parse, AFailedParseKeepsThePreviousReaderAndHealthIsReadEachTime) {
    ExtractedArchive files{{{"results.yaml", kYaml}}};
    auto& archive = files.archive;
    // Before any parse, health is an empty object; a parse that finds no health file sets it to
    // null.
    EXPECT_EQ(archive->health, Json::object());
    run(archive->parse_archive());
    EXPECT_EQ(archive->health, nullptr);
    const auto reader = archive->results;

    files.add("results.yaml", "report: [unclosed");
    files.add(kHealth, R"({"state": "done"})");
    // The broken document makes this parse throw, yet the health file written beside it is still
    // read. The reader from the earlier successful parse stays.
    EXPECT_THROW(run(archive->parse_archive()), py::Exception);
    EXPECT_EQ(archive->results, reader);
    EXPECT_EQ(archive->health, (Json{{"state", "done"}}));
}

TEST_F(Parse, AfterTheWholeExtractionRootCacheAndHealthTakeEffect) {
    ExtractedArchive model{{{"TaskLog.Task-1", "x\n"}}};
    run(model.archive->parse_archive());
    const std::string cache = model.archive->results->results->dump();
    // The zip road extracts only the member a reader tries, so the cache and health files in the
    // zip are not seen at first: YAML wins and health stays null.
    auto archive = zipped({{"results.yaml", kYaml}, {kHealth, "[1]"}, {kCache, cache}});
    run(archive->parse_archive());
    EXPECT_TRUE(holds<YamlResultParser>(archive->results));
    EXPECT_EQ(archive->health, nullptr);

    // After the whole extraction both files lie in the directory. The cache then replaces the
    // readers, and the health document is read even though it is an array.
    run(archive->extract_archive());
    run(archive->parse_archive());
    EXPECT_TRUE(holds<BaseResultsParser>(archive->results));
    EXPECT_EQ(archive->health, Json::parse("[1]"));
}

TEST_F(Parse, EnterExtractsEverythingAndParses) {
    auto archive = zipped({{"results.yaml", kYaml}, {"TaskLog.Task-1", "x\n"}});
    EXPECT_EQ(run(archive->enter()), archive);
    EXPECT_TRUE(archive->_uncompressed);
    EXPECT_TRUE(holds<YamlResultParser>(archive->results));

    // Archive::create runs before this zip exists, so creation needs no file; the missing reader
    // fails only at enter.
    auto none = keep(Archive::create((scratch_ / "none.zip").string()));
    write_zip(scratch_ / "none.zip", {{"other.txt", "x"}});
    EXPECT_THROW(run(none->enter()), py::Exception);
}

TEST_F(Parse, ParsesDuringAWholeExtractionSeeTheDirectoryWhole) {
    // Many members ahead of the result document, so parses start while it is not there yet.
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 200; ++i) members.emplace_back("logs/a" + std::to_string(i), std::string(20000, 'x'));
    members.emplace_back("TaskLog.Task-1", "x\n");
    members.emplace_back("results.yaml", kYaml);
    auto archive = zipped(members);

    std::vector<Task<void>> tasks;
    tasks.push_back(archive->extract_archive());
    // Sized before any task starts, so the references handed to the tasks stay valid until gather
    // ends.
    std::vector<std::shared_ptr<BaseResultsParser>> seen(40);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // A captureless coroutine whose parameters live in its frame, so nothing dangles when the
        // lambda object goes away at the end of the iteration. out refers into seen, which
        // outlives every task.
        auto later = [](std::shared_ptr<Archive> a, std::chrono::microseconds delay,
                        std::shared_ptr<BaseResultsParser>& out) -> Task<void> {
            co_await tevik::runtime::sleep_for(delay);
            co_await a->parse_archive();
            out = a->results;
        };
        // Delays of 0 to 19.5 ms in 0.5 ms steps spread the parses across the extraction.
        tasks.push_back(later(archive, std::chrono::microseconds(500 * i), seen[i]));
    }
    run(tevik::runtime::gather_or_throw(std::move(tasks)));
    for (const auto& reader : seen) EXPECT_TRUE(holds<YamlResultParser>(reader));
}

// Broken zips fail that request cleanly and leave the archive as it was.
TEST_F(Parse, BrokenZipsFailThatParseAndThatExtraction) {
    write_zip(scratch_ / "whole.zip", {{"results.yaml", kYaml}, {"TaskLog.Task-1", "x\n"}});
    const std::string whole = read_file(scratch_ / "whole.zip");
    write_file(scratch_ / "notzip.zip", "plain text, no zip");
    // The first half of a valid zip, which cuts off the central directory stored at its end.
    write_file(scratch_ / "truncated.zip", whole.substr(0, whole.size() / 2));
    {
        int code = 0;
        // Builds, with libzip, a zip whose results.yaml entry uses traditional PKWARE encryption
        // with the password pw.
        zip_t* z = zip_open((scratch_ / "encrypted.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        // A freep of 0 means libzip does not free kYaml's buffer, which outlives zip_close.
        zip_source_t* source = zip_source_buffer(z, kYaml.data(), kYaml.size(), 0);
        const zip_int64_t index = zip_file_add(z, "results.yaml", source, 0);
        ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, "pw"), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    // Eight megabytes that shrink to a few kilobytes, against a one-megabyte bound.
    write_zip(scratch_ / "bomb.zip", {{"results.yaml", "report:\n" + std::string(8 << 20, ' ')}});

    for (const char* name : {"notzip.zip", "truncated.zip", "encrypted.zip", "bomb.zip"}) {
        auto archive = keep(Archive::create((scratch_ / name).string()));
        // The one-megabyte total bound is set before the first call, so the bomb fails on size.
        archive->extract_limits.max_total_bytes = 1 << 20;
        // Each broken zip fails with zip::Error on both paths. Afterwards no reader, no marker, no
        // extracted document and no uncompressed flag remain.
        EXPECT_THROW(run(archive->parse_archive()), tevik::zip::Error) << name;
        EXPECT_EQ(archive->results, nullptr) << name;
        EXPECT_THROW(run(archive->extract_archive()), tevik::zip::Error) << name;
        EXPECT_FALSE(archive->_uncompressed) << name;
        EXPECT_FALSE(fs::exists(fs::path(archive->dir) / ".parsing")) << name;
        EXPECT_FALSE(fs::exists(fs::path(archive->dir) / "results.yaml")) << name;
    }
}

TEST_F(Parse, WithAMemoTheReaderAnswersWhileItsFilesAreUnchanged) {
    auto archive = zipped({{"results.yaml", kYaml}, {"notes.txt", "n"}});
    settle(zip_path());
    archive->memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    run(archive->extract_archive());
    for (const auto& entry : fs::directory_iterator(archive->dir)) settle(entry.path());

    run(archive->parse_archive());
    const auto first = archive->results;
    ASSERT_TRUE(holds<YamlResultParser>(first));
    // Clearing results shows that the next answer comes from the memo: the same reader object
    // returns and nothing is logged.
    archive->results = nullptr;
    log_.clear();
    run(archive->parse_archive());
    EXPECT_EQ(archive->results, first); // no parse ran: no marker, no health file read
    EXPECT_TRUE(log_.messages().empty());

    // A health file that appears, a changed document: each time a real parse.
    write_file(fs::path(archive->dir) / kHealth, "{\"state\": \"ok\"}");
    run(archive->parse_archive());
    EXPECT_NE(archive->results, first);
    EXPECT_EQ(archive->health, (Json{{"state", "ok"}}));
    const auto second = archive->results;
    write_file(fs::path(archive->dir) / "results.yaml", "report: broken: [");
    EXPECT_EQ(parse_failure(archive), "Result " + zip_path() + " could not be parsed");
    // A failed parse is not memoised: the second request parses again and fails again, while the
    // last good reader stays in results.
    EXPECT_EQ(parse_failure(archive), "Result " + zip_path() + " could not be parsed"); // not kept
    EXPECT_EQ(archive->results, second);
}

// A result just made (a live run's, registered at its end): its zip written a moment ago, its
// document extracted by the parse itself. That first parse is kept all the same, and a whole
// extraction later (for the result's files) leaves the document in place: the result's later
// requests read nothing again.
TEST_F(Parse, WithAMemoANewResultsFirstParseIsKept) {
    using tevik::log::commands::identify;
    auto archive = zipped({{"results.yaml", kYaml}, {"TaskLog.Task-1", "line\n"}});
    archive->memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    run(archive->parse_archive());
    const auto first = archive->results;
    ASSERT_TRUE(holds<YamlResultParser>(first));
    const std::string document = (fs::path(archive->dir) / "results.yaml").string();
    // The document's identity right after the parse's own extraction, compared again after the
    // whole extraction below.
    const auto extracted = identify(document);
    EXPECT_EQ(entries(archive->dir), (std::vector<std::string>{"results.yaml"}));

    log_.clear();
    archive->results = nullptr;
    run(archive->parse_archive());
    EXPECT_EQ(archive->results, first);
    EXPECT_TRUE(log_.messages().empty()); // no marker, no extraction

    // The whole extraction leaves the document as it was, and no zip-road message appears.
    run(archive->extract_archive());
    EXPECT_EQ(entries(archive->dir), (std::vector<std::string>{"TaskLog.Task-1", "results.yaml"}));
    EXPECT_EQ(identify(document), extracted);
    EXPECT_EQ(log_.count_starting("unzip to cached_directory"), 0u);
    archive->results = nullptr;
    run(archive->parse_archive());
    EXPECT_EQ(archive->results, first);

    // Its document changed by another hand: read again.
    write_file(document, kYaml + "\n");
    run(archive->parse_archive());
    EXPECT_NE(archive->results, first);
}

TEST_F(Parse, WithAMemoConcurrentRequestsShareOneParse) {
    auto archive = zipped({{"results.yaml", kYaml}});
    archive->memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    std::vector<Task<void>> parses;
    for (int i = 0; i < 4; ++i) parses.push_back(archive->parse_archive());
    run(tevik::runtime::gather_or_throw(std::move(parses)));
    // One zip road: the member was extracted once and one reader made.
    EXPECT_EQ(log_.count_starting("unzip to cached_directory"), 1u);
    EXPECT_TRUE(holds<YamlResultParser>(archive->results));
}

} // namespace
