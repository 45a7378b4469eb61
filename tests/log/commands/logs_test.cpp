// The logs command: its module load, the options of `view`, the help and `list`, the
// failures that end `view` before it serves, and a whole view served until Ctrl-C.
#include "tevik/log/commands/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/commands/server_fixture.hpp"
#include "tevik/cli/base.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/net/socket.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/reporter/server.hpp"

namespace tevik::testing {
namespace {

namespace commands = log::commands;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Words = std::vector<std::string>;

// Tests the logs command end to end through a `cli::Host`: the module load, the parsed options of
// `view`, the help and `list` output, the errors that stop `view` early, the viewer URL, the
// descriptor share, and full serving runs. `ConsoleCapture` is an extra handler on the logs logger
// that records its messages under a mutex, so a client thread can watch them while `host_main`
// blocks in the same process. `view` starts that thread, waits for the announcement, lets a test
// talk to the server, then raises SIGINT to end the run. kRule is the 80-dash line that closes the
// announcement, the signal that the viewer is serving.
const std::string kRule = "\n" + std::string(80, '-') + "\n";

// The console lines of the logs logger, readable from another thread while a view runs.
class ConsoleCapture : public logging::Handler {
public:
    // The capture is added beside the console handler, not instead of it, so the command's own
    // handler setup is still exercised.
    static std::shared_ptr<ConsoleCapture> install() {
        auto capture = std::make_shared<ConsoleCapture>();
        commands::logs_logger().addHandler(capture);
        return capture;
    }
    // Needs the same shared_ptr that was added, which shared_from_this returns because the object
    // was created by make_shared in install.
    void uninstall() { commands::logs_logger().removeHandler(shared_from_this()); }

    // Only records at INFO or above are kept, but every record wakes waiters so a give-up
    // condition is rechecked promptly.
    void emit(logging::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        if (record.levelno >= logging::INFO) lines_.push_back(record.getMessage());
        changed_.notify_all();
    }
    // Returns a copy so callers can iterate without holding the lock while the server thread keeps
    // logging.
    Words lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits (bounded, so a broken run fails instead of hanging) until `done` holds.
    bool wait(const std::function<bool(const Words&)>& done, const std::function<bool()>& give_up) {
        std::unique_lock lock(mutex_);
        // 300 rounds of at most 100 ms bound the wait to about 30 seconds; `done` is checked
        // before `give_up` so lines logged just before the command ended still count.
        for (int i = 0; i < 300; ++i) {
            if (done(lines_)) return true;
            if (give_up()) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Words lines_;
};

// The port of an announced URL "http://name:PORT/".
unsigned short port_of(const std::string& line) {
    const auto colon = line.rfind(':');
    return static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
}

// One finished command run: exit status, parser output streams, and every INFO line captured so
// far (callers slice off earlier runs themselves).
struct Outcome {
    int status;
    std::string out;
    std::string err;
    Words lines;
};

class LogsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading first makes logs_handler exist before its level is read and changed.
        commands::load();
        // The console would repeat every line of these tests on stderr.
        console_level_ = commands::logs_handler()->level();
        // One above CRITICAL silences the console handler for every standard level; the original
        // level is saved so TearDown can restore it and tests can check it.
        commands::logs_handler()->setLevel(logging::CRITICAL + 1);
        capture_ = ConsoleCapture::install();
    }
    void TearDown() override {
        capture_->uninstall();
        commands::logs_handler()->setLevel(console_level_);
    }

    // Builds a fresh host per call so no parser state carries over between runs within one test.
    Outcome host_main(const Words& args) {
        cli::Host host("tevik");
        host.add<commands::LogsCommand>();
        std::ostringstream out, err;
        const int status = host.main(args, out, err);
        return {status, out.str(), err.str(), capture_->lines()};
    }

    // Runs `tevik <args>`; once the URL is announced, `while_serving(port)` talks to the viewer
    // from another thread, and then Ctrl-C ends it.
    Outcome view(const Words& args, const std::function<void(unsigned short)>& while_serving) {
        // Set once host_main returns, so a run that fails before announcing makes the client
        // thread stop waiting instead of sitting out the full 30 seconds.
        std::atomic<bool> ended{false};
        std::exception_ptr client_failure;
        // The capture accumulates across runs in one test, so only lines from this index on belong
        // to this run.
        const auto first = static_cast<std::ptrdiff_t>(capture_->lines().size()); // this run's lines only
        std::thread client([&] {
            const bool announced = capture_->wait(
                [&](const Words& lines) { return std::find(lines.begin() + first, lines.end(), kRule) != lines.end(); },
                [&] { return ended.load(); });
            if (!announced) return;
            try {
                const Words lines = capture_->lines();
                const auto url = std::find_if(lines.begin() + first, lines.end(),
                                              [](const auto& line) { return line.starts_with("\nView at: "); });
                // Any exception from the test's talk is kept and rethrown on the main thread after
                // join, because gtest cannot carry an exception out of another thread.
                while_serving(port_of(*url));
            } catch (...) {
                client_failure = std::current_exception();
            }
            ::kill(::getpid(), SIGINT);
        });
        // Blocks until the SIGINT raised by the client thread ends serving, or until the command
        // fails on its own.
        Outcome outcome = host_main(args);
        ended = true;
        client.join();
        if (client_failure) std::rethrow_exception(client_failure);
        return outcome;
    }

    ConfigFile config_;
    // Holds BROWSER at nullopt for every test, the same value the failure cases pass as `{}`.
    ScopedEnv browser_{"BROWSER", std::nullopt};
    std::shared_ptr<ConsoleCapture> capture_;
    int console_level_ = logging::NOTSET;
};

TEST_F(LogsCommand, LoadGivesOneBareConsoleHandlerAtInfo) {
    // Loading a second time must still leave exactly one console handler on the logger.
    commands::load();
    auto handler = std::dynamic_pointer_cast<logging::StreamHandler>(commands::logs_handler());
    ASSERT_TRUE(handler);
    const auto handlers = commands::logs_logger().handlers();
    EXPECT_EQ(std::count(handlers.begin(), handlers.end(), commands::logs_handler()), 1);
    // console_level_ was read in SetUp before the level was raised, so it is the level load set.
    EXPECT_EQ(console_level_, logging::INFO);
    EXPECT_EQ(handler->stream(), logging::stderr_stream());

    auto text = std::make_shared<logging::StringStream>();
    // The output is redirected to a string, and the level saved in SetUp is put back, because
    // SetUp silenced this handler.
    const auto old = handler->setStream(text);
    handler->setLevel(console_level_);
    commands::logs_logger().info("Logfile: %s", "/tmp/x.zip");
    commands::logs_logger().debug("not shown");
    // Restores the previous stream, falling back to stderr if setStream returned none.
    handler->setStream(old ? old : logging::stderr_stream());
    // The format is the bare message plus a newline, and the debug record is dropped at INFO.
    EXPECT_EQ(text->str(), "Logfile: /tmp/x.zip\n");
}

TEST_F(LogsCommand, ViewOptionsInOrderWithTheirDefaults) {
    const auto parse = [](const Words& args) {
        commands::ViewSubcommand view({"tevik logs view", "view", "", std::nullopt, ""});
        // values() gives every option in declaration order, so the JSON comparison checks names,
        // defaults and order together.
        return view.parser.parse(args).options.values();
    };
    EXPECT_EQ(parse({}), Json::parse(R"({"archive": null, "latest": false, "host": "localhost", "port": 0,
        "hostname": null, "displayed_url": null, "reuse_port": false, "open_browser": true, "liveview": false,
        "callback_url": null, "callback_token": null, "job_uid": "", "keepalive": false})"));
    EXPECT_EQ(
        parse({"run.zip",    "--latest",       "--host",          "0.0.0.0",          "--port",       "8080",
               "--hostname", "h.example",      "--displayed-url", "http://x/",        "--reuse-port", "--no-browser",
               "--liveview", "--callback-url", "http://ci/",      "--callback-token", "tok",          "--job-uid",
               "j-1",        "--keepalive"}),
        Json::parse(R"({"archive": "run.zip", "latest": true, "host": "0.0.0.0", "port": 8080,
        "hostname": "h.example", "displayed_url": "http://x/", "reuse_port": true, "open_browser": false,
        "liveview": true, "callback_url": "http://ci/", "callback_token": "tok", "job_uid": "j-1",
        "keepalive": true})"));

    // The store's values become the defaults; the help still names the built-in ones.
    ConfigFile conf("[logs]\nserver.host = viewer.example\nserver.port = 9090\n");
    // The parser is built after `conf` exists, so the stored host and port become its defaults.
    const auto defaults = parse({});
    EXPECT_EQ(defaults.at("host"), "viewer.example");
    EXPECT_EQ(defaults.at("port"), 9090);
    commands::ViewSubcommand view({"tevik logs view", "view", "", std::nullopt, ""});
    // Built-in defaults still appear in the help even though the parsed defaults come from the
    // store.
    const std::string help = view.parser.format_help(100);
    EXPECT_THAT(help, HasSubstr("Default to: localhost"));
    EXPECT_THAT(help, HasSubstr("Default to: 0"));
}

TEST_F(LogsCommand, HelpAndList) {
    const auto top = host_main({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_THAT(top.out, HasSubstr("logs"));
    EXPECT_THAT(top.out, HasSubstr("command enabling log archive viewing in local browser"));

    const auto view_help = host_main({"logs", "view", "--help"});
    EXPECT_EQ(view_help.status, 0);
    EXPECT_THAT(view_help.out, ::testing::StartsWith("usage: tevik logs view [archive] [options]\n"));
    EXPECT_THAT(view_help.out, HasSubstr("set environment variable $BROWSER to your browser executable"));
    EXPECT_THAT(view_help.out, HasSubstr("--no-browser"));

    const auto list = host_main({"logs", "list"});
    EXPECT_EQ(list.status, 0);
    // `list` succeeds with status 0 and only logs a deprecation notice.
    EXPECT_THAT(list.lines, ElementsAre("'tevik logs list' is deprecated. Please use 'tevik logs view' instead to "
                                        "view results"));
}

TEST_F(LogsCommand, ViewFailsBeforeServing) {
    // A viewer environment with no archives, behind the "No result archive file was found." case.
    ViewerEnvironment empty_location({});
    Scratch elsewhere;
    const std::string zip = (elsewhere / "job.zip").string();
    write_zip(zip, {{"TaskLog.Task-1", "line\n"}});
    // Held open for the whole test, so its port stays busy for the address-in-use cases.
    net::ListeningSocket taken("127.0.0.1", 0, false);
    const std::string busy = std::to_string(taken.port());
    const std::string logfile = "Logfile: " + zip;
    const std::string run_dir = elsewhere.path.string();
    // A run directory whose reporter listens, and one whose reporter's socket is left over
    // from a job that ended without removing it: nothing listens there.
    Scratch listening, left_over;
    reporter::ReporterServer reporter((listening / "reporter.sock").string());
    {
        // The socket is bound but never listens and is closed at the end of this block, leaving
        // the socket file on disk with nothing behind it, so connecting is refused.
        os::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string stale_path = (left_over / "reporter.sock").string();
        // The address was zeroed, so a path strictly shorter than sun_path keeps its terminating
        // NUL.
        ASSERT_LT(stale_path.size(), sizeof address.sun_path);
        std::copy(stale_path.begin(), stale_path.end(), address.sun_path);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const std::string runfile = "Logfile: " + listening.path.string();
    const Words announced = {runfile, "\nView at: \n    http://127.0.0.1:", "\nPress Ctrl-C to exit", kRule};
    std::string refused_port;
    {
        // The socket is closed at the end of the block, so connecting to this port is refused.
        net::ListeningSocket closed("127.0.0.1", 0, false);
        refused_port = std::to_string(closed.port());
    }
    // The undeliverable callback is tried after the viewer is announced, so that case expects the
    // announcement plus the post line.
    Words posted = announced;
    posted.push_back("Post data back to quillan: {'host': '");

    const struct {
        Words args;
        std::optional<std::string> browser;
        int status;
        std::string error;
        Words lines;
    } cases[] = {
        {{"no-such.zip", "--no-browser"}, {}, 1, "FileNotFoundError: " + py::posixpath::abspath("no-such.zip"), {}},
        {{"--no-browser"}, {}, 1, "No result archive file was found.", {}},
        {{"--liveview"}, {}, 1, "No runinfo file was found.", {}},
        // Nothing is announced for a run directory whose reporter does not listen.
        {{run_dir, "--liveview", "--no-browser", "--host", "127.0.0.1"},
         {},
         1,
         "FileNotFoundError: [Errno 2] No such file or directory: '" + run_dir + "/reporter.sock'",
         {}},
        {{left_over.path.string(), "--liveview", "--no-browser", "--host", "127.0.0.1"},
         {},
         1,
         "OSError: [Errno 111] Connection refused: '" + (left_over / "reporter.sock").string() + "'",
         {}},
        // A callback that cannot be delivered ends the command before serving.
        {{listening.path.string(), "--liveview", "--no-browser", "--host", "127.0.0.1", "--callback-url",
          "http://127.0.0.1:" + refused_port + "/notify", "--callback-token", "s3cret", "--job-uid", "J-1"},
         {},
         1,
         "OSError: ",
         posted},
        {{zip, "--port", "80a"}, {}, 2, "argument --port: invalid int value: '80a'", {}},
        {{zip, "--port", "65536", "--no-browser"}, {}, 1, "OverflowError: bind(): port must be 0-65535.", {logfile}},
        {{zip, "--host", "127.0.0.1", "--port", busy, "--no-browser"},
         {},
         1,
         "OSError: [Errno 98] Address already in use",
         {logfile}},
        // Address reuse is no licence to take a port somebody listens on.
        {{zip, "--host", "127.0.0.1", "--port", busy, "--reuse-port", "--no-browser"},
         {},
         1,
         "OSError: [Errno 98] Address already in use",
         {logfile}},
        {{zip, "--host", "no-such-host.invalid", "--no-browser"}, {}, 1, "OSError: [Errno -", {logfile}},
        {{zip, "--host", "localhost", "--port", "0"},
         "firefox 'new-window",
         1,
         "ValueError: No closing quotation",
         {logfile, "\nView at: \n    http://localhost:", "\nPress Ctrl-C to exit", kRule}},
    };
    // Each case runs with its own BROWSER value and compares only the lines it logged.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ScopedEnv browser("BROWSER", c.browser);
        const std::size_t before = capture_->lines().size();
        Words args{"logs", "view"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto outcome = host_main(args);
        EXPECT_EQ(outcome.status, c.status);
        // The error text is matched as a substring after "error: ", so errno details and resolver
        // codes need only a prefix.
        EXPECT_THAT(outcome.err, HasSubstr("error: " + c.error));
        // The callback token must not leak into either output stream in any case.
        EXPECT_THAT(outcome.err + outcome.out, ::testing::Not(HasSubstr("s3cret")));
        const Words lines(outcome.lines.begin() + static_cast<std::ptrdiff_t>(before), outcome.lines.end());
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        // Lines are compared by prefix, so ephemeral ports and host details in the announcement
        // are not pinned.
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith(c.lines[i]));
    }
}

TEST_F(LogsCommand, ViewerUrl) {
    const struct {
        std::string displayed_url, hostname, host;
        std::string url;
    } cases[] = {
        {"", "", "localhost", "http://localhost:8080/"},
        {"", "", "127.0.0.1", "http://127.0.0.1:8080/"},
        {"", "viewer.example", "localhost", "http://viewer.example:8080/"},
        {"https://proxy.example/viewer", "viewer.example", "localhost", "https://proxy.example/viewer"},
        {"", "", "no-such-host.invalid", "http://no-such-host.invalid:8080/"},
    };
    // The displayed URL wins over everything; otherwise hostname beats host; a host that does not
    // resolve is still used as written.
    for (const auto& c : cases) EXPECT_EQ(commands::viewer_url(c.displayed_url, c.hostname, c.host, 8080), c.url);
}

// What a limit of open files leaves beside the rest of the viewer, shared out between 1,024
// connections and 256 follows of three descriptors each (none in archive mode).
TEST(ShareDescriptors, FollowsKeepTheirPartAndOneClientsAndTheConnectionsTakeTheRest) {
    // Full need is 1024 + 256 × 3 = 1792. Below it the expected values split proportionally, e.g.
    // 1310 gives 749 + 3 × 187 = 1310. The least that fits is 64 connections and 16 follows (112);
    // at 111 only 15 follows fit and `fits` is false.
    const struct {
        std::size_t room, follows;
        commands::DescriptorShare share;
    } cases[] = {
        {1792, 256, {1024, 256, true}}, // all of them
        {5000, 256, {1024, 256, true}}, // more than all
        {1310, 256, {749, 187, true}},  // a hard limit of about 1,500
        {329, 256, {188, 47, true}},    // about 512
        {112, 256, {64, 16, true}},     // one client's follows beside the least connections
        {111, 256, {64, 15, false}},    // too little for both: the connections first
        {40, 256, {40, 0, false}},      // no follow at all
        {0, 256, {0, 0, false}},        // nothing
        {300, 0, {300, 0, true}},       // archive mode
        {50, 0, {50, 0, false}},        // archive mode, too little
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.room) + " descriptors, " + std::to_string(c.follows) + " follows");
        // 1024 is the connection ceiling and 3 the descriptors per follow; `room` and the follow
        // count vary per case.
        const auto share = commands::share_descriptors(c.room, 1024, c.follows, 3);
        EXPECT_EQ(share.connections, c.share.connections);
        EXPECT_EQ(share.follows, c.share.follows);
        EXPECT_EQ(share.fits, c.share.fits);
    }
}

TEST_F(LogsCommand, ViewServesTheArchiveUntilCtrlC) {
    // One archive, which the viewer lists as LOG0000001.
    ViewerEnvironment env({{"job.zip", [](const fs::path& p) { write_zip(p, {{"TaskLog.Task-1", "line\n"}}); }}});
    Scratch bin;
    const fs::path opener = bin / "fake-browser";
    // The fake browser writes each argument on its own line to `args`, so the test can see exactly
    // how BROWSER was split and what URL was added.
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    ScopedEnv browser("BROWSER", opener.string() + " --new-tab");
    const std::string zip = env.zip("job.zip").string();
    // Saved to check that serving changes the http logger's level only for its own duration.
    const int http_level = logging::getLogger("tevik.http")->level();

    std::string location;
    int http_level_while_serving = -1;
    const auto outcome = view({"logs", "view", zip, "--hostname", "viewer.test"}, [&](unsigned short port) {
        Client client(port);
        const auto reply = client.get("/");
        EXPECT_EQ(reply.status, 302);
        location = reply.header("Location");
        http_level_while_serving = logging::getLogger("tevik.http")->level();
    });

    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Five lines: logfile, URL, Ctrl-C hint, rule, and "Bye..." after SIGINT.
    ASSERT_EQ(outcome.lines.size(), 5u) << ::testing::PrintToString(outcome.lines);
    // Strips the announcement prefix to get the bare URL, which carries the ephemeral port.
    const std::string url = outcome.lines[1].substr(std::string("\nView at: \n    ").size());
    EXPECT_THAT(outcome.lines,
                ElementsAre("Logfile: " + zip, "\nView at: \n    " + url, "\nPress Ctrl-C to exit", kRule, "Bye..."));
    EXPECT_THAT(url, ::testing::MatchesRegex("http://viewer\\.test:[0-9]+/"));
    // An archive named on the command line opens on its own result page.
    EXPECT_EQ(location, "/results/LOG0000001");
    // During serving the http logger sits one standard level (10) above the root logger.
    EXPECT_EQ(http_level_while_serving, logging::getLogger()->level() + 10);
    EXPECT_EQ(logging::getLogger("tevik.http")->level(), http_level);
    // The browser was started on the announced URL (in its own time).
    ASSERT_TRUE(eventually([&] { return fs::exists(bin / "args") && fs::file_size(bin / "args") > 0; }));
    EXPECT_EQ(read_file(bin / "args"), "--new-tab\n" + url + "\n");
}

TEST_F(LogsCommand, ViewWithoutArgumentOpensTheNewestArchive) {
    const auto zip = [](const fs::path& p) { write_zip(p, {{"TaskLog.Task-1", "line\n"}}); };
    // The archives are numbered in order, so newer.zip is LOG0000002 and is the one picked without
    // an argument.
    ViewerEnvironment env({{"older.zip", zip}, {"newer.zip", zip}});
    const struct {
        Words extra;
        std::string location;
    } cases[] = {
        {{}, "/results"},
        {{"--latest"}, "/results/LOG0000002"},
    };
    // Without --latest the root redirects to the results list; with it, to the newest result. Both
    // runs log the newer archive.
    for (const auto& c : cases) {
        Words args{"logs", "view", "--no-browser", "--port", "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string location;
        // Indexes this run's first line, since the capture keeps the lines of earlier iterations.
        const std::size_t before = capture_->lines().size();
        const auto outcome = view(args, [&](unsigned short port) {
            Client client(port);
            location = client.get("/").header("Location");
        });
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.lines.at(before), "Logfile: " + env.zip("newer.zip").string());
        EXPECT_EQ(location, c.location);
    }
}

} // namespace
} // namespace tevik::testing
