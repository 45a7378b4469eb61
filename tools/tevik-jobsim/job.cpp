/*
 * Simulates a test job by building a tree of elements: a test suite, tasks, plugins, sections,
 * processors and steps. Each element goes through open, which writes its start line and tells its
 * start event, and then through close, which writes its result line, records its span of task-log
 * bytes and tells its stop event. task() drives the order for each task: a pre-task plugin, then
 * the common setup, the test cases, the common cleanup and a post-task plugin. Device output is
 * written to a capture file and appended to the task log. run() wraps the tasks in the suite,
 * writes the archive and then drains the reporter.
 */
#include "tools/tevik-jobsim/job.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tevik/logging/record.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/text.hpp"
#include "tevik/zip/writer.hpp"
#include "tools/tevik-jobsim/results.hpp"

namespace tevik::jobsim {

namespace fs = std::filesystem;

namespace {

// Loggers of the job's parts; their names give the application of each task-log line.
logging::Logger& runner() {
    // A function-local static, so the logger is looked up once, on first use, and every later call
    // returns the same one.
    static const auto logger = logging::getLogger("tevik.runner"); // RUNNER
    return *logger;
}
logging::Logger& harness() {
    static const auto logger = logging::getLogger("tevik.zentar"); // ZENTAR
    return *logger;
}
logging::Logger& connection() {
    static const auto logger = logging::getLogger("tevik.conn"); // CONN
    return *logger;
}
logging::Logger& script() {
    static const auto logger = logging::getLogger("tevik.zentar.testscript.jobsim"); // SCRIPT
    return *logger;
}

// The test suite's name, opened in run() as the root element with parent 0.
constexpr std::string_view JOB_NAME = "jobsim_regression";

// nth_name cycles through these, so a job with more than five tasks reuses the names with a round
// number after them.
const std::vector<std::string>& task_names() {
    static const std::vector<std::string> names = {"routing_regression", "platform_sanity", "interface_checks",
                                                   "bgp_peering", "ospf_convergence"};
    return names;
}

// A test case: what it checks, and the command each of its steps runs.
struct Topic {
    std::string name;
    std::string description;
    std::string_view command; // "ping" pings the other devices' loopbacks
};

// test_case maps a case name back to its entry by prefix. The "ping" command is routed to
// Lab::ping instead of Lab::execute.
const std::vector<Topic>& topics() {
    static const std::vector<Topic> all = {
        {"bgp_sessions", "Every BGP session of the routers is established", "show bgp summary"},
        {"interface_state", "The cabled interfaces are up with their addresses", "show ip interface brief"},
        {"routing_table", "The routers know the loopbacks and the advertised prefixes", "show ip route"},
        {"lldp_topology", "The LLDP neighbours match the testbed's cabling", "show lldp neighbors"},
        {"loopback_reachability", "Every loopback answers pings from every router", "ping"},
        {"platform_health", "No process uses the CPU beyond its budget", "show processes cpu"},
        {"syslog_clean", "No unexpected messages in the device logs", "show logging"},
        {"software_release", "Every device runs the release under test", "show version"},
    };
    return all;
}

// The result of an element that passed and says no more.
const Result PASSED{};

// The two plugins each task runs, HEALTH_SNAPSHOT before its common setup and CORE_CHECK after its
// common cleanup. Their fields follow PluginPlan's order: type, name, where, section, command and
// description.
constexpr PluginPlan HEALTH_SNAPSHOT{"PreTaskPlugin",    "health_snapshot",    "pre",
                                     "snapshot_devices", "show processes cpu", "Device health before the task"};
constexpr PluginPlan CORE_CHECK{"PostTaskPlugin", "core_check",   "post",
                                "check_cores",    "show logging", "New device log messages after the task"};

// These are the section types whose start and result lines keep the type as written and get the
// "======" banner. Every other section type is lower-cased, e.g. "--- Starting subsection
// 'connect_devices' ---".
bool is_top(const Element& element) {
    return element.type == "TestCase" || element.type == "CommonSetup" || element.type == "CommonCleanup";
}

// The line that starts an element in its task log.
std::string start_line(const Element& element) {
    // A testsuite element has no start line: it falls through to the empty string, and open never
    // logs one for it.
    switch (element.kind) {
        case Kind::task:
            return "Task " + element.id + " '" + element.name + "' starting in process " + std::to_string(::getpid());
        case Kind::plugin:
            return "Plugin '" + element.name + "' (" + element.type + ") starting";
        case Kind::processor:
            return "Running " + element.where + "-processor '" + element.name + "'";
        case Kind::step:
            return "Step " + element.id + ": " + element.name;
        case Kind::section:
            if (is_top(element)) return "====== Starting " + element.type + " '" + element.name + "' ======";
            return "--- Starting " + py::lower(element.type) + " '" + element.name + "' ---";
        case Kind::testsuite:
            break;
    }
    return {};
}

// The line that stops it.
std::string result_line(const Element& element, const Result& result) {
    // The value is upper-cased, so a "passed" result on a TestCase named test_bgp_sessions gives
    // "TestCase 'test_bgp_sessions' result: PASSED".
    std::string value = py::upper(result.value);
    std::string text;
    switch (element.kind) {
        case Kind::task:
            text = "Task " + element.id + " '" + element.name + "' result: " + value;
            break;
        case Kind::plugin:
            text = "Plugin '" + element.name + "' result: " + value;
            break;
        case Kind::processor:
            text = "Processor '" + element.name + "' result: " + value;
            break;
        case Kind::step:
            text = "Step " + element.id + " result: " + value;
            break;
        default:
            text =
                (is_top(element) ? element.type : py::lower(element.type)) + " '" + element.name + "' result: " + value;
    }
    // A reason is appended only when it holds a string, so PASSED, which is default-built, adds
    // nothing.
    if (result.reason.is_string()) text += " (reason: " + result.reason.get<std::string>() + ")";
    return text;
}

std::string login_name() {
    const char* user = std::getenv("USER");
    // If USER is unset or empty, the name falls back to "jobsim".
    return user != nullptr && *user != '\0' ? user : "jobsim";
}

std::string host_name() {
    // The buffer is zero-filled and gethostname is given one byte less than its size, so the text
    // stays null-terminated even when the name is cut short.
    char buffer[256] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    // The separator goes only between items, so {"r1","r2"} joined by "," gives "r1,r2", and an
    // empty list gives "".
    for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

template <class T>
std::vector<T> shuffled(std::vector<T> items, std::mt19937& random) {
    std::shuffle(items.begin(), items.end(), random);
    return items;
}

// The n-th (from 0) of `names`, with a number after it on each further round.
std::string nth_name(const std::vector<std::string>& names, std::size_t n) {
    const std::string& name = names[n % names.size()];
    // For example, with five names: n=2 gives names[2] as it is, while n=7 gives names[2] + "_2",
    // since 7/5+1 = 2. names must not be empty, or the modulo divides by zero.
    return n < names.size() ? name : name + "_" + std::to_string(n / names.size() + 1);
}

} // namespace

// In the header random_ is declared before lab_, so random_ is seeded with options.seed before
// lab_ is built from it. hold_ exists only with options.hold and reads its orders from standard
// input.
SimulatedJob::SimulatedJob(JobOptions options, fs::path root, std::string run, reporter::ReporterServer& reporter)
    : options_(options),
      root_(std::move(root)),
      run_(std::move(run)),
      run_dir_(root_ / "runinfo" / run_),
      reporter_(reporter),
      random_(options.seed),
      lab_(random_),
      tasklog_(log::morda::managed_handlers().tasklog()),
      hold_(options.hold ? std::make_unique<Hold>(STDIN_FILENO) : nullptr) {
    // The task-log handler hangs on the root logger at INFO, so the runner, harness, connection
    // and script loggers all reach the current task log.
    auto root_logger = logging::getLogger();
    root_logger->setLevel(logging::INFO);
    root_logger->addHandler(tasklog_);
    // The reporter reads the live tree through a lambda that captures this, so the job must
    // outlive the reporter's calls to it.
    reporter_.set_testsuite([this] { return tree_.testsuite(); });
}

runtime::Task<void> SimulatedJob::tick() {
    // The hold, if any, must let the step go before the pace delay starts.
    if (hold_) co_await hold_->step();
    co_await runtime::sleep_for(std::chrono::duration<double>(options_.pace));
}

runtime::Task<void> SimulatedJob::tell(int seq_num, const std::string& event) {
    // The event is published before the hold is consulted, so a hold after an event stops the job
    // with that event already sent to subscribers.
    reporter_.publish(tree_.event(seq_num, event));
    if (hold_) co_await hold_->told(event, tree_.at(seq_num));
}

std::int64_t SimulatedJob::log_position() const {
    std::error_code error;
    const auto size = fs::file_size(run_dir_ / task_log_, error);
    // Returns 0 when the file cannot be sized, e.g. before the task log's first line. Spans are
    // differences of two positions in the same log.
    return error ? 0 : static_cast<std::int64_t>(size);
}

runtime::Task<int> SimulatedJob::open(Element element, int parent) {
    // A testsuite spans every task, so it gets no task-log name or start offset. Every other
    // element records the current task_log_ and the byte offset where its own lines begin.
    if (element.kind != Kind::testsuite) {
        element.log_name = task_log_;
        element.log_begin = log_position();
    }
    // Only tasks and plugins carry the full log file path.
    if (element.kind == Kind::task || element.kind == Kind::plugin) element.logfile = (run_dir_ / task_log_).string();
    const int seq_num = tree_.open(std::move(element), parent);
    const Element& opened = tree_.at(seq_num);
    // Tasks and plugins log through the runner's logger and everything else through the harness's.
    // The suite logs nothing.
    if (opened.kind == Kind::task || opened.kind == Kind::plugin)
        runner().info(start_line(opened));
    else if (opened.kind != Kind::testsuite)
        harness().info(start_line(opened));
    // The event name is formed from the element's kind, for example "start_section" or
    // "start_step".
    const std::string event = "start_" + std::string(kind_name(opened.kind));
    co_await tell(seq_num, event);
    co_return seq_num;
}

runtime::Task<void> SimulatedJob::close(int seq_num, Result result) {
    const Element& element = tree_.at(seq_num);
    // Only these three values are logged at INFO; any other value, such as "failed", goes to the
    // error level.
    const bool good = result.value == "passed" || result.value == "passx" || result.value == "skipped";
    auto& logger = element.kind == Kind::task || element.kind == Kind::plugin ? runner() : harness();
    if (good)
        logger.info(result_line(element, result));
    else
        logger.error(result_line(element, result));
    const std::string event = "stop_" + std::string(kind_name(element.kind));
    // The span is the number of task-log bytes written since the element opened, its own result
    // line included, because that line was logged just above.
    tree_.close(seq_num, std::move(result), log_position() - element.log_begin);
    co_await tell(seq_num, event);
}

runtime::Task<void> SimulatedJob::close(int seq_num) {
    std::vector<std::string> below;
    // Only children that already have a result count toward the rollup.
    for (int child : tree_.at(seq_num).children)
        if (const auto& done = tree_.at(child).result) below.push_back(done->value);
    Result rolled{rollup(below)};
    co_await close(seq_num, std::move(rolled));
}

runtime::Task<void> SimulatedJob::device(const std::string& device, Command command) {
    co_await tick();
    connection().info(command.banner);
    // The device's output reaches the task log as it is, without line headers.
    const fs::path capture = run_dir_ / (device + ".capture");
    // Each call overwrites the device's capture file, and the handler appends that file to the
    // task log raw, so output lines get no logging header.
    std::ofstream(capture, std::ios::binary) << command.output << "\n";
    tasklog_->concatenateLog(capture.string());
}

runtime::Task<void> SimulatedJob::plugin(int task, const PluginPlan& plan) {
    co_await tick();
    Element plugin_element{.kind = Kind::plugin,
                           .type = std::string(plan.type),
                           .name = std::string(plan.name),
                           .where = std::string(plan.where),
                           .description = std::string(plan.description)};
    const int plugin = co_await open(std::move(plugin_element), task);
    Element body_element{.kind = Kind::section, .type = "PluginSection", .name = std::string(plan.section)};
    const int body = co_await open(std::move(body_element), plugin);
    // The plugin runs on every lab device, not only on the task's chosen subset.
    for (const auto& each : Lab::devices()) {
        Command output = lab_.execute(each, plan.command);
        co_await device(each, std::move(output));
    }
    // The body is closed before the "finished" line, so that line counts toward the plugin's span
    // but not the section's.
    co_await close(body, PASSED);
    runner().info("Plugin '%s' finished", std::string(plan.name));
    co_await close(plugin, PASSED);
}

runtime::Task<void> SimulatedJob::common_setup(int task, const std::vector<std::string>& devices) {
    co_await tick();
    // The line values are fixed numbers stored in the elements; they are not read from the script.
    Element setup_element{.kind = Kind::section,
                          .type = "CommonSetup",
                          .name = "common_setup",
                          .script = script_,
                          .line = 24,
                          .description = "Connect to the devices and configure their interfaces"};
    const int setup = co_await open(std::move(setup_element), task);
    Element connect_element{
        .kind = Kind::section, .type = "SubSection", .name = "connect_devices", .script = script_, .line = 30};
    const int connect = co_await open(std::move(connect_element), setup);
    for (const auto& each : devices) {
        connection().info("Connecting to device '%s' over ssh", each);
        Command output = lab_.execute(each, "show version");
        co_await device(each, std::move(output));
        connection().info("Device '%s' connected", each);
    }
    // Subsections close with the rollup of their children, which have none here.
    co_await close(connect);
    co_await tick();
    Element configure_element{
        .kind = Kind::section, .type = "SubSection", .name = "configure_interfaces", .script = script_, .line = 41};
    const int configure = co_await open(std::move(configure_element), setup);
    for (const auto& each : devices) {
        Command output = lab_.configure(
            each, {"interface eth1/1", " mtu 9100", " no shutdown", "interface eth1/2", " mtu 9100", " no shutdown"});
        co_await device(each, std::move(output));
    }
    co_await close(configure);
    // setup closes last, after both of its subsections, so its rollup sees their results.
    co_await close(setup);
}

runtime::Task<void> SimulatedJob::test_case(int task, const std::string& name, int line, bool fails,
                                            const std::vector<std::string>& devices) {
    // The first topic whose name prefixes the case name is matched, so a name from a later round,
    // such as "test_routing_table_2", still maps to routing_table.
    const auto topic = std::find_if(topics().begin(), topics().end(),
                                    [&](const Topic& each) { return name.starts_with("test_" + each.name); });
    co_await tick();
    Element test_element{.kind = Kind::section,
                         .type = "TestCase",
                         .name = name,
                         .script = script_,
                         .line = line,
                         .description = topic->description};
    const int test = co_await open(std::move(test_element), task);
    const std::string& first = devices.front();
    // task() increments test_cases_ before each call, so odd-numbered cases across the job get the
    // pre-processor and even-numbered ones the post-processor below. The first case of the job is
    // case 1, which gets the pre-processor.
    if (test_cases_ % 2 == 1) {
        Element snapshot_element{.kind = Kind::processor,
                                 .type = "PreProcessor",
                                 .name = "snapshot_routes",
                                 .where = "pre",
                                 .script = script_,
                                 .line = line - 4};
        // The processor is a child of the test case, not of a section, and its line is four before
        // the case's line.
        const int snapshot = co_await open(std::move(snapshot_element), test);
        Command output = lab_.execute(first, "show ip route");
        co_await device(first, std::move(output));
        Result routes{.data = {{"routes", 12}}};
        co_await close(snapshot, std::move(routes));
    }

    co_await tick();
    Element setup_element{
        .kind = Kind::section, .type = "SetupSection", .name = "setup", .script = script_, .line = line + 4};
    const int setup = co_await open(std::move(setup_element), test);
    script().info("Checking %d devices:\n  %s", static_cast<int>(devices.size()), joined(devices, "\n  "));
    co_await tick();
    co_await close(setup);

    Element verify_element{.kind = Kind::section,
                           .type = "TestSection",
                           .name = "verify_" + topic->name,
                           .script = script_,
                           .line = line + 10};
    const int verify = co_await open(std::move(verify_element), test);
    std::optional<Result> failure;
    for (std::size_t n = 0; n < devices.size(); ++n) {
        const std::string& each = devices[n];
        Element step_element{.kind = Kind::step,
                             .type = "Step",
                             .name = "check " + each,
                             .id = std::to_string(n + 1),
                             .script = script_,
                             .line = line + 12 + static_cast<int>(n)};
        const int step = co_await open(std::move(step_element), verify);
        // Every ping targets the loopback of the last chosen device. In a failing case, only the
        // second device's ping is told to fail.
        Command output = topic->command == "ping" ? lab_.ping(each, Lab::loopback(devices.back()), fails && n == 1)
                                                  : lab_.execute(each, topic->command);
        co_await device(each, std::move(output));
        // The chosen devices number at least two (see task), so index 1 exists and a failing case
        // fails exactly one step.
        if (fails && n == 1) {
            failure = Result{
                "failed", each + ": " + topic->description + ": not so", {{"device", each}, {"check", topic->name}}};
            script().error("%s: the check of %s failed", each, topic->name);
            co_await close(step, *failure);
        } else {
            script().info("%s: %s as expected", each, topic->name);
            co_await close(step);
        }
    }
    // A failing verify section is closed with the step's failure itself, reason and data included,
    // instead of a bare rollup. The test case then rolls up from its sections.
    if (failure)
        co_await close(verify, *failure);
    else
        co_await close(verify);

    co_await tick();
    Element cleanup_element{
        .kind = Kind::section, .type = "CleanupSection", .name = "cleanup", .script = script_, .line = line + 20};
    const int cleanup = co_await open(std::move(cleanup_element), test);
    script().info("Nothing to restore for %s", name);
    co_await close(cleanup);
    // This uses the same counter as the pre-processor check, so a case gets exactly one of the two
    // processors.
    if (test_cases_ % 2 == 0) {
        Element collect_element{.kind = Kind::processor,
                                .type = "PostProcessor",
                                .name = "collect_logs",
                                .where = "post",
                                .script = script_,
                                .line = line - 2};
        const int collect = co_await open(std::move(collect_element), test);
        Command output = lab_.execute(first, "show logging");
        co_await device(first, std::move(output));
        co_await close(collect, PASSED);
    }
    co_await close(test);
}

runtime::Task<void> SimulatedJob::common_cleanup(int task, const std::vector<std::string>& devices) {
    co_await tick();
    Element cleanup_element{.kind = Kind::section,
                            .type = "CommonCleanup",
                            .name = "common_cleanup",
                            .script = script_,
                            .line = 300,
                            .description = "Disconnect from the devices"};
    const int cleanup = co_await open(std::move(cleanup_element), task);
    Element disconnect_element{
        .kind = Kind::section, .type = "SubSection", .name = "disconnect_devices", .script = script_, .line = 304};
    const int disconnect = co_await open(std::move(disconnect_element), cleanup);
    // A pace step is taken for each device before it is disconnected, so the cleanup lasts as long
    // as the device count.
    for (const auto& each : devices) {
        co_await tick();
        connection().info("Disconnecting from device '%s'", each);
    }
    co_await close(disconnect);
    co_await close(cleanup);
}

runtime::Task<void> SimulatedJob::task(int number) {
    const std::string id = "Task-" + std::to_string(number);
    // Tasks count from 1, so Task-1 gets the first name in task_names().
    const std::string name = nth_name(task_names(), static_cast<std::size_t>(number - 1));
    // task_log_ and script_ must be set before the task element opens, because open and every
    // later element read them. The handler is moved to the new file before any line of this task
    // is logged.
    task_log_ = "TaskLog." + id;
    script_ = "/srv/regression/" + name + ".py";
    logging::set_process_name(id);
    tasklog_->changeFile((run_dir_ / task_log_).string());
    auto devices = shuffled(Lab::devices(), random_);
    // The device list keeps between 2 and the full lab's count of entries, picked from the seeded
    // engine, so runs with the same seed choose the same devices.
    devices.resize(std::uniform_int_distribution<std::size_t>(2, devices.size())(random_));
    std::vector<std::string> cases;
    // The order of the test cases is reshuffled for each task.
    for (const auto& topic : shuffled(topics(), random_)) cases.push_back("test_" + topic.name);

    co_await tick();
    Element task_element{.kind = Kind::task,
                         .type = "Task",
                         .name = name,
                         .id = id,
                         .script = script_,
                         .description = "Simulated checks of " + std::to_string(devices.size()) + " devices"};
    // Tasks hang directly under the suite.
    const int task = co_await open(std::move(task_element), suite_);
    runner().info("Test script: %s", script_);
    runner().info("Script arguments:\n  devices = %s\n  seed = %d", joined(devices, ","),
                  static_cast<int>(options_.seed));
    harness().info("Testbed 'sim-lab' loaded: %d devices", static_cast<int>(Lab::devices().size()));

    co_await plugin(task, HEALTH_SNAPSHOT);
    co_await common_setup(task, devices);
    for (int n = 0; n < options_.sections; ++n) {
        // The counter runs across the whole job, so with 3 cases per task, --fail 4 fails the
        // first case of Task-2. A fail of 0 never matches, since the counter is at least 1 after
        // the increment.
        const bool fails = ++test_cases_ == options_.fail;
        const std::string test = nth_name(cases, static_cast<std::size_t>(n));
        // The test cases are placed 40 lines apart: 60, 100, 140 and so on.
        co_await test_case(task, test, 60 + 40 * n, fails, devices);
    }
    co_await common_cleanup(task, devices);
    co_await plugin(task, CORE_CHECK);

    std::string summary = "Task " + id + " result summary:";
    // Only section children are summarised: the common setup, the test cases and the common
    // cleanup, all closed by now, which leaves out the plugins.
    for (const Element* section : tree_.children(task, Kind::section))
        summary += "\n  " + section->name + ": " + py::upper(section->result->value);
    harness().info(summary);
    co_await close(task);
}

fs::path SimulatedJob::write_archive() {
    const py::DateTime now = py::now();
    // The report carries the run's id, the submitter's login name and this host's name. extra
    // holds the testbed name and the seed.
    Report report{.id = run_, .submitter = login_name(), .host = host_name()};
    report.extra.set("testbed", "sim-lab");
    report.extra.set("seed", static_cast<std::int64_t>(options_.seed));
    const std::string text =
        yaml_text(results_document(tree_, std::move(report)), "Results of a simulated job (tevik-jobsim).");
    std::ofstream(run_dir_ / "results.yaml", std::ios::binary) << text;

    std::vector<zip::Member> members = {{"results.yaml", run_dir_ / "results.yaml"}};
    // The archive holds results.yaml plus each task's log, under the same names as in the run
    // directory. Capture files are not included.
    for (const Element* task : tree_.children(suite_, Kind::task))
        members.push_back({task->log_name, run_dir_ / task->log_name});
    // The month folder comes from the time when archiving starts, e.g. "archive/24-05/<run>.zip"
    // for May 2024.
    const fs::path folder = root_ / "archive" / py::strftime(now, "%y-%m");
    fs::create_directories(folder);
    const fs::path archive = folder / (run_ + ".zip");
    zip::write_zip(archive, members);
    return archive;
}

runtime::Task<fs::path> SimulatedJob::run() {
    // With a subscriber count of 0, the job does not wait for anyone.
    co_await reporter_.wait_for_subscribers(static_cast<std::size_t>(options_.subscribers));
    if (hold_) co_await hold_->step();
    Element suite{.kind = Kind::testsuite, .type = "TestSuite", .name = std::string(JOB_NAME)};
    // Parent 0 marks the suite as the root of the tree.
    suite_ = co_await open(std::move(suite), 0);
    for (int number = 1; number <= options_.tasks; ++number) co_await task(number);
    tasklog_->changeFile(std::nullopt); // the logs are complete before they are archived
    co_await tick();
    // The suite is closed in the tree directly, so it gets no result line; its stop event is told
    // only after the archive exists.
    tree_.close(suite_);
    // On the loop thread: libzip draws its temporary name from OpenSSL, which leaves its
    // per-thread state behind on a pool thread (the leak check at exit reports it). The
    // archive is small, and the reporter's clients only wait meanwhile.
    fs::path archive = write_archive();
    co_await tell(suite_, "stop_testsuite");
    // The job ends once each subscriber has had every event, the end last: a viewer behind
    // the job loses none of them. Only one that takes nothing for a while, or is still behind
    // after the drain's bound, is left behind.
    reporter_.close(reporter::DrainBounds::from_environment());
    // The job's task completes only once the reporter has closed, so run_until_complete returns
    // after the drain.
    co_await reporter_.closed();
    co_return archive;
}

} // namespace tevik::jobsim
