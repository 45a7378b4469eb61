#pragma once
// Reader of "xunit.xml". Every test-suite element becomes a TestSuite of recorded TestCase
// objects, whose outcomes are replayed into a TestResult to count them; the suites then give
// the job summary, the job meta and one script with its sections per suite.
//
// One parse: the document is loaded and walked on the worker pool (the walk reads only the
// tree and the reader's own fields, the archive's zip path among them, so it is a function of
// the file's bytes), then the base parse indexes the sections on the loop. Any failure fails
// the reader; nothing is caught.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/json.hpp"
#include "tevik/xml/xml.hpp"

namespace tevik::log::commands::parser {

// An xunit "time" value as whole seconds, truncated toward zero: to_timedelta("1.9") is
// 1 s, ("-3.5") -3 s, (" 42 ") 42 s, ("1e-400") 0 s; none and "nan" give none. The text is
// read as Python's float() reads it: ValueError for "", "abc", "1,5", "0x10"; OverflowError
// for infinities and values beyond about 9e12 seconds (microseconds must fit 64 bits).
std::optional<std::chrono::seconds> to_timedelta(const std::optional<std::string>& val);

// str(timedelta) of whole seconds: "0:00:01", "1:01:01", "1 day, 0:00:00", "-1 day, 23:59:59".
std::string duration_text(std::chrono::seconds duration);

class TestCase;
using TestCaseText = std::pair<std::shared_ptr<const TestCase>, std::string>;

// Counts the recorded cases replayed into it. No test runs: a case reports what was recorded.
class TestResult {
public:
    void startTest(const TestCase& test);
    void stopTest(const TestCase& test);
    void addSuccess(const TestCase& test);
    void addSkip(const TestCase& test, std::string reason);
    // err is (type name, text message).
    void addError(const TestCase& test, const std::pair<std::optional<std::string>, std::optional<std::string>>& err);
    void addFailure(const TestCase& test, const std::pair<std::optional<std::string>, std::optional<std::string>>& err);
    // The present (non-empty) members of err joined by ": "; "" when none is present.
    std::string _exc_info_to_string(const std::pair<std::optional<std::string>, std::optional<std::string>>& err,
                                    const TestCase& test) const;

    std::int64_t testsRun = 0;
    std::vector<TestCaseText> errors;
    std::vector<TestCaseText> failures;
    std::vector<TestCaseText> skipped;
    // The duration of the suite whose cases were replayed here; set by the reader.
    std::optional<std::chrono::seconds> time;
};

// One recorded test case. Owned by shared_ptr (make it with std::make_shared): the
// result's lists point at the cases they name.
class TestCase : public std::enable_shared_from_this<TestCase> {
public:
    using TR_CLASS = TestResult;

    TestCase(std::optional<std::string> classname, std::string methodname);
    virtual ~TestCase() = default;

    // "test (pkg.Cls)"; a missing classname shows as None, here and in the three below.
    std::string str() const;
    // "<pkg.Cls testMethod=test>"
    std::string repr() const;
    std::size_t hash() const;
    // "pkg.Cls.test"
    std::string id() const;

    void seed(std::string result, std::optional<std::string> typename_ = std::nullopt,
              std::optional<std::string> message = std::nullopt, std::optional<std::string> trace = std::nullopt);
    // Replays the recorded outcome into tr (and returns it), or into a new result.
    TestResult& run(TestResult& tr) const;
    TestResult run() const;

    // message and trace, the present ones joined by an empty line; none when neither is.
    std::optional<std::string> _textMessage() const;
    // "typename: message", then that and trace joined by an empty line; none when empty.
    std::optional<std::string> alltext() const;
    // The part of classname after its last ".".
    std::string basename() const;
    bool success() const { return result == "success"; }
    bool skipped() const { return result == "skip"; }
    bool failed() const { return result == "fail"; }
    bool errored() const { return result == "error"; }
    bool good() const { return skipped() || success(); }
    bool bad() const { return !good(); }
    // stdout and stderr, the present ones joined by "\n"; "" when neither is.
    std::string stdall() const;

    std::optional<std::string> classname;
    std::string methodname;
    // One of "success", "fail", "error", "skip"; any other text replays as run but no outcome.
    std::string result;
    // `typename` is a keyword here.
    std::optional<std::string> typename_;
    std::optional<std::string> message;
    std::optional<std::string> trace;
    std::optional<std::chrono::seconds> time;
    // Captured output; stdout and stderr are macros in some C libraries.
    std::optional<std::string> stdout_;
    std::optional<std::string> stderr_;
};

// A suite's properties, name to value in document order; a name occurs once.
class Properties {
public:
    using Entry = std::pair<std::string, std::string>;

    // Null when the name is absent.
    const std::string* find(std::string_view name) const;
    // False, and nothing changes, when the name is already there.
    bool insert(std::string name, std::string value);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    // Name to position: one lookup per property keeps a long list linear.
    std::unordered_map<std::string, std::size_t> index_;
};

// The recorded cases of one test-suite element, in the order added.
class TestSuite {
public:
    void addTest(std::shared_ptr<TestCase> test) { tests_.push_back(std::move(test)); }
    const std::vector<std::shared_ptr<TestCase>>& tests() const { return tests_; }
    std::vector<std::shared_ptr<TestCase>>::const_iterator begin() const { return tests_.begin(); }
    std::vector<std::shared_ptr<TestCase>>::const_iterator end() const { return tests_.end(); }

    // Replays every case, in order, into tr.
    void get_tr(TestResult& tr) const;

    Properties properties;
    std::optional<std::string> stdout_;
    std::optional<std::string> stderr_;
    std::optional<std::string> name;
    std::optional<std::string> package;
    std::optional<std::string> timestamp;

private:
    std::vector<std::shared_ptr<TestCase>> tests_;
};

class XunitParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    using TC_CLASS = TestCase;
    using TS_CLASS = TestSuite;
    using TR_CLASS = TestResult;

    // One entry of the test-suite list: a suite and the result its cases were replayed into.
    using TestSuiteEntry = std::pair<TS_CLASS, TR_CLASS>;
    using TestSuites = std::vector<TestSuiteEntry>;

    // Loads and reads "xunit.xml" of archive->dir, then runs the base parse. Fails with the
    // loader's error (FileNotFoundError, OSError, xml::ParseError) or the first step's.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;

    // Blocking: the document "xunit.xml" in archive->dir.
    xml::Document get_root() const;
    // The same for a path, for a pool job that must not touch the archive.
    static xml::Document read_document(const std::string& path);

    // The test-suite list: one entry per test-suite element, in document order, a suite
    // before the suites nested in it. The children of a "testsuites" root are the suites;
    // any other root is the only one.
    TestSuites parse_root(const xml::Element& root) const;
    // AssertionError for an element that is not a "testsuite". Nested suites are left to
    // parse_root; this reads the element's own cases, properties and output.
    TestSuiteEntry parse_testsuite(const xml::Element& root) const;
    // KeyError 'name' for a test case without one.
    void parse_testcase(const xml::Element& el, TS_CLASS& ts) const;
    // KeyError for a property without its name or value, AssertionError for a repeated name.
    void parse_properties(const xml::Element& el, TS_CLASS& ts) const;

    // Stores `summary`, `meta` and `scripts`, in that order, in results.
    void organize_result(const xml::Element& root, const TestSuites& test_suites_obj, const std::string& _format);
    // The root's counters when it has "tests" (the skips from "skip", else "skipped"), else the
    // replay's. ValueError for a counter that is no integer, OverflowError beyond 64 bits.
    Json _organize_summary(const xml::Element& root, const TestSuites& test_suites_obj) const;
    Json _organize_meta(const xml::Element& root, const TestSuites& test_suites_obj, const std::string& _format) const;
    void _organize_scripts(const TestSuites& test_suites_obj);
    // IndexError for a "script" property without a word.
    Json _parse_script_meta(const TestSuiteEntry& script) const;
    // Raises the section counter by the number of records returned.
    Json _parse_script_sections(const TestSuiteEntry& script);
    Json _parse_script_summary(const TestSuiteEntry& script) const;
    Json _init_summary() const;
};

} // namespace tevik::log::commands::parser
