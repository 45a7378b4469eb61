/*
 * Builds the nested Json tree of a whole test-suite run in one depth-first pass. Builder::suite
 * adds tasks until a node budget runs out. Each task, plugin, section and step opens a Node,
 * builds its children and then closes it into Json. Opening and closing share three counters: a
 * sequence number, a microsecond clock and the current task log's size. Because of that order,
 * start and stop times, seq_num and log spans all come out consistent: a parent always starts
 * before and ends after its children. Once the budget is spent, `open` refuses every further node,
 * while the nodes already open still close.
 */
#pragma once
// The test-suite tree of a large regression job as its reporter sends it
// (docs/reporter-protocol.md), for tests and benchmarks of snapshots at scale. Its shape is
// the job simulator's (tools/tevik-jobsim): tasks with a pre- and a post-task plugin, a
// common setup and cleanup, and test cases of a setup, a verify section with one step per
// device, a cleanup and, every other case, a processor; with their full ids, times to the
// microsecond, source positions and spans of growing task logs below a run directory. Every
// section has finished, and every 25th test case failed with a reason and data.
//
//     const Json tree = tevik::testing::large_testsuite(100'000);  // 100,000 nodes below the suite
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tevik/py/datetime.hpp"
#include "tevik/py/json.hpp"

namespace tevik::testing {

namespace large_suite_detail {

class Builder {
public:
    // `sections` is the budget of nodes below the suite. Every successful `open` spends one,
    // whatever its type, and the suite node itself is not counted.
    Builder(std::size_t sections, std::string run_dir) : left_(sections), run_dir_(std::move(run_dir)) {}

    // Each task claims nodes until the budget is spent, so the loop ends right after the task
    // during which `left_` reached zero. With the full shape, a task holds 2,259 nodes: the task,
    // 2 per plugin, 3 in the common setup, 9 per test case times 250, and the common cleanup. So
    // 100,000 gives 44 whole tasks (99,396 nodes) and a 45th task cut after 604 nodes.
    Json suite() {
        // The suite's times span from the clock before the first task to the clock after the last
        // one closed.
        const std::int64_t start = clock_;
        Json tasks = Json::array();
        for (int number = 1; left_ > 0; ++number) tasks.push_back(task(number));
        Json tree = {{"seq_num", 1},
                     {"fullid", "nightly_regression"},
                     {"name", "nightly_regression"},
                     {"type", "TestSuite"},
                     {"starttime", at(start)},
                     {"stoptime", at(clock_)},
                     {"runtime", seconds(clock_ - start)}};
        tree["tasks"] = std::move(tasks);
        return tree;
    }

private:
    static constexpr std::int64_t kEpoch = 1'715'508'000; // 2024-05-12T10:00:00
    static constexpr int kCasesPerTask = 250;

    // A section while it runs.
    struct Node {
        std::string type, name, fullid, id; // id: a step's number
        int seq_num = 0, line = 0;
        bool whole_log = false; // a task's or a plugin's: its log is the whole task log
        std::int64_t start = 0, begin = 0;
    };

    // Turns a clock reading into a timestamp. The epoch is in seconds and the offset in
    // microseconds, converted before adding. utcoffset is cleared before isoformat.
    static std::string at(std::int64_t microseconds) {
        py::DateTime value = py::from_timestamp(static_cast<double>(kEpoch) + microseconds / 1e6, true);
        value.utcoffset.reset();
        return py::isoformat(value);
    }
    // Truncates to whole milliseconds before dividing. For example, 138,911 µs becomes 138 ms,
    // which is 0.138 s.
    static double seconds(std::int64_t microseconds) { return static_cast<double>(microseconds / 1000) / 1000.0; }

    // A node that starts now, or none once the tree has its count.
    std::optional<Node> open(std::string type, std::string name, std::string fullid, int line = 0,
                             bool whole_log = false, std::string id = {}) {
        // A refused node leaves `left_`, `clock_` and `seq_` untouched, so a cut tree stops
        // cleanly at the count.
        if (left_ == 0) return std::nullopt;
        --left_;
        // Each start moves the clock by 1 ms plus a step that cycles with seq_ modulo 7. The first
        // open, with seq_ 1, advances by 1,000 + 137,911 = 138,911 µs, and the node gets seq_num
        // 2, because seq_ is incremented here.
        clock_ += 1'000 + static_cast<std::int64_t>(seq_ % 7) * 137'911;
        // `begin` records the task log's size at the start. `close` later measures the span from
        // it.
        return Node{
            std::move(type), std::move(name), std::move(fullid), std::move(id), ++seq_, line, whole_log, clock_, log_};
    }

    // The node as it ends now with `value`; its span is what its task log grew meanwhile.
    Json close(const Node& node, const std::string& value = "passed", Json reason = nullptr,
               Json data = Json::object()) {
        // The log grows by an amount chosen from the node's own seq_num. For seq_num 2 that is
        // 2,048 + 2 × 4,567 = 11,182 bytes. The clock advance uses the global seq_, so it depends
        // on how many nodes have opened so far.
        log_ += 2'048 + static_cast<std::int64_t>(node.seq_num % 11) * 4'567;
        clock_ += 250'000 + static_cast<std::int64_t>(seq_ % 5) * 1'234'567;
        Json out = {{"seq_num", node.seq_num}, {"fullid", node.fullid}, {"type", node.type}, {"name", node.name}};
        if (!node.id.empty()) out["id"] = node.id;
        out["starttime"] = at(node.start);
        out["stoptime"] = at(clock_);
        out["runtime"] = seconds(clock_ - node.start);
        // reason defaults to Json null and data to an empty object, so a passed node still carries
        // both keys.
        out["result"] = {{"value", value}, {"reason", std::move(reason)}, {"data", std::move(data)}};
        out["xref"] = node.line > 0 ? Json{{"file", script_}, {"line", node.line}} : Json();
        out["logfile"] = node.whole_log ? Json(run_dir_ + "/" + task_log_) : Json();
        // A span covers everything the log grew between this node's open and its close, including
        // the growth from its children. Task nodes get a null `logs`; their `logfile` names the
        // whole log instead.
        out["logs"] = node.type == "Task"
                          ? Json()
                          : Json{{"file", task_log_}, {"begin", node.begin}, {"size", log_ - node.begin}};
        return out;
    }

    // Creates the array on first use, so a parent with no children of that kind never gets the
    // key. Callers read such scratch objects back with value(..., Json::array()).
    static void add(Json& parent, const char* key, Json child) {
        if (!parent.contains(key)) parent[key] = Json::array();
        parent[key].push_back(std::move(child));
    }
    // Groups children under a map key and then a phase key, for example processors → pre or
    // plugins → post, each list made lazily.
    static void add_to(Json& parent, const char* map, const char* where, Json child) {
        if (!parent.contains(map)) parent[map] = Json::object();
        if (!parent[map].contains(where)) parent[map][where] = Json::array();
        parent[map][where].push_back(std::move(child));
    }

    std::optional<Json> plugin(const std::string& task_id, const std::string& type, const std::string& name,
                               const std::string& section) {
        // The plugin opens before its single section, so the section gets the higher seq_num. It
        // closes after the section, so its times and log span enclose the section's.
        auto node = open(type, name, task_id + "." + name, 0, true);
        if (!node) return std::nullopt;
        Json sections = Json::array();
        if (auto body = open("PluginSection", section, task_id + "." + name + "." + section)) {
            sections.push_back(close(*body));
            sections.back()["sections"] = Json::array();
        }
        Json out = close(*node);
        out["sections"] = std::move(sections);
        return out;
    }

    // A section of one level below `parent` with no children.
    void leaf(Json& parent, const std::string& parent_id, const std::string& type, const std::string& name, int line) {
        if (auto node = open(type, name, parent_id + "." + name, line)) {
            Json out = close(*node);
            out["sections"] = Json::array();
            add(parent, "sections", std::move(out));
        }
    }

    std::optional<Json> test_case(const std::string& task_id, int number) {
        static const std::vector<std::pair<std::string, std::string>> topics = {
            {"bgp_sessions", "Every BGP session of the routers is established"},
            {"interface_state", "The cabled interfaces are up with their addresses"},
            {"routing_table", "The routers know the loopbacks and the advertised prefixes"},
            {"lldp_topology", "The LLDP neighbours match the testbed's cabling"},
            {"loopback_reachability", "Every loopback answers pings from every router"},
        };
        static const std::vector<std::string> devices = {"edge-r1", "edge-r2", "core-r1", "core-r2"};
        const auto& [topic, description] = topics[static_cast<std::size_t>(number) % topics.size()];
        const std::string name = "test_" + topic + "_" + std::to_string(number);
        const std::string fullid = task_id + "." + name;
        const int line = 40 + number * 30;
        auto node = open("TestCase", name, fullid, line);
        if (!node) return std::nullopt;
        // cases_ counts only cases that actually opened, and it is never reset between tasks. So
        // the 25th, 50th, and so on, case of the whole suite fails, whatever its task.
        const bool fails = ++cases_ % 25 == 0;
        Json body = Json::object();
        // Odd-numbered cases get a pre-processor and even-numbered ones a post-processor, so every
        // full case has exactly one processor. The pre-processor opens before the setup so its
        // seq_num and times come first.
        if (number % 2 == 1)
            if (auto snapshot = open("PreProcessor", "snapshot_routes", fullid + ".snapshot_routes", line - 4)) {
                Json out = close(*snapshot, "passed", nullptr, {{"routes", 12 + number % 40}});
                out["sections"] = Json::array();
                add_to(body, "processors", "pre", std::move(out));
            }
        leaf(body, fullid, "SetupSection", "setup", line + 4);
        if (auto verify = open("TestSection", "verify_" + topic, fullid + ".verify_" + topic, line + 10)) {
            Json steps = Json::object();
            std::optional<Json> failure;
            for (std::size_t n = 0; n < devices.size(); ++n) {
                const std::string id = std::to_string(n + 1);
                auto step = open("Step", "check " + devices[n], fullid + ".verify_" + topic + "." + id,
                                 line + 12 + static_cast<int>(n), false, id);
                // When the budget runs out inside the steps, the remaining steps are skipped. The
                // verify section still closes with whatever steps were made.
                if (!step) break;
                Json out;
                // In a failing case only the second step (device index 1) fails. Its data object
                // is kept so the verify section repeats the same reason and data.
                if (fails && n == 1) {
                    failure = Json{{"device", devices[n]}, {"check", topic}};
                    out = close(*step, "failed", devices[n] + ": " + description + ": not so", *failure);
                } else {
                    out = close(*step);
                }
                out["sections"] = Json::array();
                add(steps, "sections", std::move(out));
            }
            Json out = failure ? close(*verify, "failed", devices[1] + ": " + description + ": not so", *failure)
                               : close(*verify);
            // The scratch `steps` object only gains a "sections" key once a step is added, hence
            // the empty-array default.
            out["sections"] = steps.value("sections", Json::array());
            add(body, "sections", std::move(out));
        }
        leaf(body, fullid, "CleanupSection", "cleanup", line + 20);
        if (number % 2 == 0)
            if (auto collect = open("PostProcessor", "collect_logs", fullid + ".collect_logs", line - 2)) {
                Json out = close(*collect);
                out["sections"] = Json::array();
                add_to(body, "processors", "post", std::move(out));
            }
        Json out = close(*node, fails ? "failed" : "passed");
        // Processors are moved over only when at least one was made, so a cut case may have no
        // processors key.
        if (body.contains("processors")) out["processors"] = std::move(body["processors"]);
        out["sections"] = body.value("sections", Json::array());
        return out;
    }

    Json task(int number) {
        static const std::vector<std::string> names = {"routing_regression", "platform_sanity", "interface_checks",
                                                       "bgp_peering", "ospf_convergence"};
        // Task names cycle through the five entries by number - 1: task 1 is routing_regression
        // and task 6 is again routing_regression.
        const std::string& name = names[static_cast<std::size_t>(number - 1) % names.size()];
        const std::string id = "Task-" + std::to_string(number);
        task_log_ = "TaskLog." + id;
        script_ = "/srv/regression/testscripts/" + name + ".py";
        // Each task starts its own log, so spans restart at zero and `begin` values are offsets
        // within that task's log.
        log_ = 0;
        // Only called from suite while `left_` is above zero, so this first open of the task
        // always succeeds, which `close(*node)` below relies on.
        auto node = open("Task", name, "nightly_regression." + id, 0, true);
        const std::string fullid = "nightly_regression." + id;
        Json body = Json::object();
        // The pre-task plugin is built before the common setup and the post-task plugin after the
        // common cleanup, so the seq_num order matches the run order.
        if (auto pre = plugin(fullid, "PreTaskPlugin", "health_snapshot", "snapshot_devices"))
            add_to(body, "plugins", "pre", std::move(*pre));
        Json sections = Json::array();
        auto setup = open("CommonSetup", "common_setup", fullid + ".common_setup", 24);
        if (setup) {
            Json below = Json::object();
            leaf(below, fullid + ".common_setup", "SubSection", "connect_devices", 30);
            leaf(below, fullid + ".common_setup", "SubSection", "configure_interfaces", 41);
            Json out = close(*setup);
            out["sections"] = below.value("sections", Json::array());
            sections.push_back(std::move(out));
        }
        // The loop runs all 250 numbers even after the budget is gone. test_case then gives
        // nullopt without touching any counter.
        for (int n = 1; n <= kCasesPerTask; ++n)
            if (auto test = test_case(fullid, n)) sections.push_back(std::move(*test));
        if (auto cleanup = open("CommonCleanup", "common_cleanup", fullid + ".common_cleanup", 9'000)) {
            Json out = close(*cleanup);
            out["sections"] = Json::array();
            sections.push_back(std::move(out));
        }
        if (auto post = plugin(fullid, "PostTaskPlugin", "core_check", "check_cores"))
            add_to(body, "plugins", "post", std::move(*post));
        Json out = close(*node);
        if (body.contains("plugins")) out["plugins"] = std::move(body["plugins"]);
        out["sections"] = std::move(sections);
        return out;
    }

    std::size_t left_;
    std::string run_dir_;
    // open increments before use, so the first node below the suite gets seq_num 2.
    int seq_ = 1; // the suite's
    int cases_ = 0;
    std::int64_t clock_ = 0; // microseconds since the job started
    std::int64_t log_ = 0;   // the current task log's size
    std::string task_log_, script_;
};

} // namespace large_suite_detail

// The tree with `sections` nodes below the suite (tasks, plugins, processors, sections and
// steps), the last task cut where the count is reached.
inline Json large_testsuite(
    std::size_t sections, std::string run_dir = "/home/jenkins/.tevik/runinfo/nightly_regression-240512-100000-48213") {
    return large_suite_detail::Builder(sections, std::move(run_dir)).suite();
}

} // namespace tevik::testing
