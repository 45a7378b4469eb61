#pragma once
// The simulated job's elements as they start and stop: the test suite, its tasks and their
// plugins, sections, processors and steps. One tree gives every form the outside sees: the
// reporter's section events and its test-suite tree (docs/reporter-protocol.md), and the
// elements of the finished run's results document (results.hpp).
//
//     JobTree tree;
//     int suite = tree.open({.kind = Kind::testsuite, .type = "TestSuite", .name = "nightly"});
//     reporter.publish(tree.event(suite, "start_testsuite"));
//     ...
//     tree.close(suite);
//     reporter.publish(tree.event(suite, "stop_testsuite"));
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/py/datetime.hpp"
#include "tevik/py/json.hpp"

namespace tevik::jobsim {

// What an element is; it names its events ("start_" + the kind's name) and the list of its
// parent that holds it.
enum class Kind { testsuite, task, plugin, section, processor, step };
std::string_view kind_name(Kind kind);

struct Result {
    std::string value = "passed";
    Json reason = nullptr;
    Json data = Json::object();
};

struct Element {
    Kind kind = Kind::section;
    std::string type; // "TestCase", "PreTaskPlugin", "Step", ...
    std::string name;
    std::string id;     // a task's id ("Task-1"), a step's number; else the name
    std::string where;  // processors and plugins: "pre" or "post"
    std::string script; // the source file; sections, processors and steps
    int line = 0;       // their line in it
    std::string description;
    // Tasks and plugins: the absolute path of their task log.
    std::string logfile;
    // The span in the task log: its name in the run directory and its first byte.
    std::string log_name;
    std::int64_t log_begin = 0;

    // Filled by the tree.
    int seq_num = 0;
    int parent = 0; // 0 at the top
    std::string fullid;
    py::DateTime starttime;
    std::optional<py::DateTime> stoptime;
    double runtime = 0.0;
    std::optional<Result> result;
    std::int64_t log_size = -1; // -1 while it runs: up to the end
    std::vector<int> children;  // in start order
};

class JobTree {
public:
    // Starts an element below `parent` (0: the test suite itself) now, and returns its
    // sequence number.
    int open(Element element, int parent = 0);
    // Stops it now with `result` (none for the test suite), and its span `log_size` bytes long.
    void close(int seq_num, std::optional<Result> result = std::nullopt, std::int64_t log_size = -1);

    const Element& at(int seq_num) const;
    Element& at(int seq_num);
    // The elements below `seq_num` of one kind, in start order.
    std::vector<const Element*> children(int seq_num, Kind kind, std::string_view where = {}) const;
    bool started() const { return !elements_.empty(); }

    // The reporter's event `name` about the element as it is now.
    Json event(int seq_num, std::string_view name) const;
    // The reporter's test-suite tree so far; null before the test suite starts.
    Json testsuite() const;

private:
    Json node(const Element& element) const;

    std::deque<Element> elements_; // seq_num n at n - 1
};

// The first of the results that outranks the others: errored, aborted, failed, blocked, passx,
// passed, skipped; "passed" for none.
std::string rollup(const std::vector<std::string>& results);

} // namespace tevik::jobsim
