// The built `tevik` executable run as a child process: a whole archive view ended by Ctrl-C,
// and the exit statuses of the command line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "log/commands/server_fixture.hpp"
#include "tevik/log/commands/tempdir.hpp"

extern char** environ;

namespace tevik::testing {
namespace {

using ::testing::HasSubstr;
using Words = std::vector<std::string>;
using namespace std::chrono_literals;

const fs::path kTevik = fs::path(TEVIK_BINARY_DIR) / "tevik";

// `tevik` started with its stderr on a pipe, stdout on /dev/null, in `cwd`, with the
// environment changed by `env` and, with `nofile` ("SOFT:HARD"), under those limits of open
// files (prlimit, which then runs it in its own place). With `stderr_room`, its stderr takes
// that many bytes and its next write waits until the test reads: it is held there.
class TevikProcess {
public:
    TevikProcess(const Words& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
                 const std::string& nofile = "", std::optional<std::size_t> stderr_room = std::nullopt) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        err_ = fds[0];
        if (stderr_room) {
            // The pipe at its least, filled but for the room; the filling is never shown.
            const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
            if (capacity < 0 || static_cast<std::size_t>(capacity) < *stderr_room)
                throw std::runtime_error("no pipe of " + std::to_string(*stderr_room) + " bytes");
            skip_ = static_cast<std::size_t>(capacity) - *stderr_room;
            if (::write(fds[1], std::string(skip_, '#').data(), skip_) != static_cast<ssize_t>(skip_))
                throw std::system_error(errno, std::generic_category(), "write");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        Words words = args;
        words.insert(words.begin(), kTevik.string());
        if (!nofile.empty()) words.insert(words.begin(), {"/usr/bin/prlimit", "--nofile=" + nofile});
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) throw std::system_error(error, std::generic_category(), std::string("posix_spawn ") + argv[0]);
    }
    ~TevikProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
    }
    TevikProcess(const TevikProcess&) = delete;
    TevikProcess& operator=(const TevikProcess&) = delete;

    // Reads stderr until `done` holds or it ends; a bound keeps a stuck child from hanging the test.
    const std::string& read_until(const std::function<bool(const std::string&)>& done) {
        char buffer[4096];
        for (int idle = 0; !done(err_text_) && idle < 300;) {
            pollfd ready{err_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                ++idle;
                continue;
            }
            const ssize_t got = ::read(err_, buffer, sizeof buffer);
            if (got <= 0) break;
            const std::size_t filling = std::min(skip_, static_cast<std::size_t>(got));
            skip_ -= filling;
            err_text_.append(buffer + filling, static_cast<std::size_t>(got) - filling);
        }
        return err_text_;
    }
    const std::string& read_all() {
        return read_until([](const std::string&) { return false; });
    }
    void signal(int number) const { ::kill(pid_, number); }
    // Whether it waits in a write to its stderr, as it does where `stderr_room` holds it.
    bool writing_stderr() const {
        std::ifstream call("/proc/" + std::to_string(pid_) + "/syscall");
        std::string number, fd;
        return call >> number >> fd && number == std::to_string(SYS_write) && fd == "0x2";
    }
    pid_t pid() const { return pid_; }
    // The exit status, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    // The same, or none when the process still runs after `bound` (the destructor ends it).
    std::optional<int> wait_for(std::chrono::seconds bound) {
        for (auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound); left.count() > 0; left -= 20ms) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // The port of the URL that `tevik logs view` announces, once it has (up to its rule).
    unsigned short announced_port() {
        const std::string rule = "\n" + std::string(80, '-') + "\n\n";
        const std::string& announced = read_until([&](const std::string& text) { return text.ends_with(rule); });
        const auto at = announced.find("    http://localhost:");
        if (!announced.ends_with(rule) || at == std::string::npos)
            throw std::runtime_error("not announced: " + announced);
        return static_cast<unsigned short>(std::stoi(announced.substr(at + 21)));
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::size_t skip_ = 0; // bytes of filling still to read
    std::string err_text_;
};

class LogsExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTevik)) << kTevik << " is not built";
        fs::create_directories(scratch_ / "home");
        fs::create_directories(scratch_ / "archives" / "archive");
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", (scratch_ / "home").string()},
                {"TEVIK_ARCHIVES_DIR", (scratch_ / "archives").string()},
                {"VIRTUAL_ENV", (scratch_ / "venv").string()},
                {"TEVIK_CONFIG", (scratch_ / "no-such.conf").string()},
                {"BROWSER", "no-such-browser"}};
    }

    Scratch scratch_;
};

TEST_F(LogsExecutable, ViewsTheDemoArchiveUntilCtrlC) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    ASSERT_TRUE(fs::exists(demo)) << demo << " is not built";
    const fs::path work = scratch_ / "work";
    fs::create_directories(work);
    fs::copy_file(demo, work / "demo.zip");

    // A relative path is announced absolute.
    TevikProcess tevik({"logs", "view", "demo.zip", "--no-browser", "--port", "0"}, work, env());
    const auto port = tevik.announced_port();
    const std::string announced = tevik.read_until([](const std::string&) { return true; });
    const std::string url = "http://localhost:" + std::to_string(port) + "/";
    EXPECT_EQ(announced, "Logfile: " + (work / "demo.zip").string() + "\n\nView at: \n    " + url +
                             "\n\nPress Ctrl-C to exit\n\n" + std::string(80, '-') + "\n\n");

    {
        Client client(port);
        const auto reply = client.get(P + "/results/LOG0000001");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json results = Json::parse(reply.body);
        EXPECT_TRUE(results.contains("meta") && results.contains("scripts") && results.contains("summary"));
        EXPECT_EQ(client.get("/").header("Location"), "/results/LOG0000001");
    }

    tevik.signal(SIGINT);
    const std::string all = tevik.read_all();
    EXPECT_EQ(tevik.wait(), 0) << all;
    EXPECT_EQ(all.substr(announced.size()), "Bye...\n");
}

TEST_F(LogsExecutable, EachStopSignalEndsALongWindowPromptlyAndRemovesTheExtractionFolder) {
    // One line of 64 MiB: its window is read far longer than the exit may take.
    const std::string size = std::to_string(64 << 20);
    const fs::path archive = scratch_ / "long.zip";
    write_zip(archive, {{"TaskLog.Task-1", "start\n"}, {"long.log", std::string(64 << 20, 'x')}});
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const fs::path tmp = scratch_ / ("tmp-" + std::to_string(signal));
        fs::create_directories(tmp);
        auto environment = env();
        environment["TMPDIR"] = tmp.string();
        TevikProcess tevik({"logs", "view", archive.string(), "--no-browser", "--port", "0"}, scratch_.path,
                           environment);
        Client client(tevik.announced_port());
        client.send("GET " + P +
                    "/results/LOG0000001/filelines/long.log?offset=0&limit=10 HTTP/1.1\r\nHost: x\r\n\r\n");
        // The window is read once the member is out of the zip (it appears whole, by a rename).
        bool extracted = false;
        for (int i = 0; i < 1500 && !extracted; ++i) {
            std::this_thread::sleep_for(20ms);
            for (const auto& folder : fs::directory_iterator(tmp))
                extracted = extracted || fs::exists(folder.path() / "long.log");
        }
        ASSERT_TRUE(extracted);

        tevik.signal(signal);
        const auto status = tevik.wait_for(20s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(tevik.read_all().ends_with("Bye...\n"));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A stop signal at any moment of the start ends the command there: nothing more is said, no
// browser is started, no folder or lock file is left, and the process ends by the signal, as
// one before the start catches it would. The viewer is held in a write to its stderr (a pipe
// the test does not read) at each moment, and signalled there.
TEST_F(LogsExecutable, AStopSignalAtAnyMomentOfTheStartEndsTheCommandThereByTheSignal) {
    const fs::path demo = scratch_ / "work" / "demo.zip";
    fs::create_directories(demo.parent_path());
    fs::copy_file(fs::path(TEVIK_BINARY_DIR) / "demo.zip", demo);
    // A browser that leaves a mark when it is started.
    const fs::path mark = scratch_ / "browser-started";
    const fs::path browser = scratch_ / "browser.sh";
    write_file(browser, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_exec, fs::perm_options::add);
    const std::string url = "http://viewer.test/";
    const std::string logfile = "Logfile: " + demo.string() + "\n";
    const std::string announced =
        logfile + "\nView at: \n    " + url + "\n\nPress Ctrl-C to exit\n\n" + std::string(80, '-') + "\n\n";
    const struct {
        std::string moment;
        std::size_t room; // what it writes before it is held
        int signal;
        bool made_folder;    // its extraction folder and lock file exist then
        std::string browser; // how the browser is started
        std::string said;    // all it writes
    } cases[] = {
        {"before it listens, writing its Logfile line", 0, SIGINT, false, browser.string(), logfile},
        {"listening, writing its address", logfile.size(), SIGTERM, false, browser.string(), announced},
        {"listening, writing its address", logfile.size(), SIGHUP, false, browser.string(), announced},
        {"its server built, saying that the browser could not be opened", announced.size(), SIGINT, true,
         "no-such-browser", ""},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment + ", " + ::strsignal(c.signal));
        const fs::path tmp = scratch_ / ("tmp-" + std::to_string(++run));
        fs::create_directories(tmp);
        auto environment = env();
        environment["TMPDIR"] = tmp.string();
        environment["BROWSER"] = c.browser;
        TevikProcess tevik({"logs", "view", demo.string(), "--port", "0", "--displayed-url", url}, scratch_.path,
                           environment, "", c.room);
        const bool held = eventually([&] { return tevik.writing_stderr(); });
        ASSERT_TRUE(held) << tevik.read_all();
        const auto made = std::distance(fs::directory_iterator(tmp), fs::directory_iterator());
        EXPECT_EQ(made, c.made_folder ? 2 : 0);
        tevik.signal(c.signal);
        const std::string err = tevik.read_all();
        EXPECT_EQ(tevik.wait(), -c.signal) << err;
        if (c.said.empty())
            EXPECT_THAT(err, ::testing::StartsWith(announced + "Failed to open your browser")) << err;
        else
            EXPECT_EQ(err, c.said);
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(fs::exists(mark));
    }
}

// The temporary files of saves that process `pid` holds open.
std::vector<fs::path> open_save_files(pid_t pid) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const fs::path target = fs::read_symlink(fd.path(), error);
        if (!error && target.native().starts_with("/tmp/tevik.logsave.")) found.push_back(target);
    }
    return found;
}

// The size of the file at `path`; 0 when there is none.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = path.empty() ? 0 : fs::file_size(path, error);
    return error ? 0 : size;
}

// A viewer saving the log of a section that spans its whole task log, a sparse file of 4 GiB
// once extracted: far more than it copies before a stop, however loaded the machine. The test
// waits until the save's temporary file exists and grows.
class LongSave {
public:
    LongSave(const fs::path& scratch, const std::map<std::string, std::string>& env, const std::string& tag)
        : section_id_("tevik-e2e-save-" + std::to_string(::getpid()) + "-" + tag), tmp_(scratch / ("tmp-" + tag)) {
        fs::create_directories(tmp_);
        Json model = Json::object();
        model["meta"] = {{"result_format", "yaml"}, {"result_id", "long"}};
        Json section = {{"id", "1"},          {"section_id", section_id_},    {"section_name", "long"},
                        {"result", "passed"}, {"log_file", "TaskLog.Task-1"}, {"log_start", 0},
                        {"log_size", -1}};
        model["scripts"] = Json::array({{{"task_id", "Task-1"}, {"name", "t"}, {"sections", {section}}}});
        model["summary"] = {{"pass", 1}};
        const fs::path zip = scratch / ("save-" + tag + ".zip");
        write_zip(zip, {{"results_cache.json", model.dump()}, {"TaskLog.Task-1", "start\n"}});
        auto environment = env;
        environment["TMPDIR"] = tmp_.string();
        viewer_.emplace(Words{"logs", "view", zip.string(), "--no-browser", "--port", "0"}, scratch, environment);
        client_.emplace(viewer_->announced_port());
        // Extracted whole by the listing; then the task log grows to its size, without data.
        EXPECT_EQ(client_->get(P + "/results/LOG0000001/files").status, 200);
        for (const auto& folder : fs::directory_iterator(tmp_))
            if (fs::exists(folder.path() / "TaskLog.Task-1"))
                fs::resize_file(folder.path() / "TaskLog.Task-1", 4ull << 30);
        client_->send("GET " + P + "/results/LOG0000001/sections/1/log_save HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(eventually([&] {
            const auto open = open_save_files(viewer_->pid());
            if (open.size() == 1) temporary_ = open.front();
            return size_of(temporary_) > 0;
        })) << "no save began";
        const std::uintmax_t seen = size_of(temporary_);
        EXPECT_TRUE(eventually([&] { return size_of(temporary_) > seen; })) << "the copy never grew";
    }
    ~LongSave() {
        std::error_code ignored;
        if (!temporary_.empty()) fs::remove(temporary_, ignored); // a save left behind
        fs::remove(saved(), ignored);
    }
    TevikProcess& viewer() { return *viewer_; }
    const fs::path& temporary() const { return temporary_; }
    const fs::path& tmp() const { return tmp_; }
    fs::path saved() const { return "/tmp/" + section_id_ + ".log"; }

private:
    std::string section_id_;
    fs::path tmp_;
    std::optional<TevikProcess> viewer_;
    std::optional<Client> client_;
    fs::path temporary_;
};

TEST_F(LogsExecutable, EachStopSignalEndsASaveAndRemovesItsTemporaryFile) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        LongSave save(scratch_.path, env(), std::to_string(signal));
        ASSERT_FALSE(save.temporary().empty());
        save.viewer().signal(signal);
        const auto status = save.viewer().wait_for(60s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(save.viewer().read_all().ends_with("Bye...\n"));
        EXPECT_FALSE(fs::exists(save.temporary()));
        EXPECT_FALSE(fs::exists(save.saved())) << "the save ended before the stop";
        EXPECT_TRUE(fs::is_empty(save.tmp()));
    }
}

TEST_F(LogsExecutable, AtStartRemovesTheSaveFileOfAViewerThatWasKilled) {
    LongSave save(scratch_.path, env(), "killed");
    ASSERT_FALSE(save.temporary().empty());
    save.viewer().signal(SIGKILL);
    EXPECT_EQ(save.viewer().wait(), -SIGKILL);
    ASSERT_TRUE(fs::exists(save.temporary())) << "nothing left to remove";

    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    TevikProcess next({"logs", "view", demo.string(), "--no-browser", "--port", "0"}, scratch_.path, env());
    EXPECT_EQ(Client(next.announced_port()).get("/").status, 302); // serving: its start is over
    EXPECT_FALSE(fs::exists(save.temporary()));
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(), 0) << next.read_all();
}

TEST_F(LogsExecutable, AtStartRemovesTheFoldersOfViewersThatEndedAndKeepsTheOthers) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    const fs::path tmp = scratch_ / "tmp";
    const fs::path outside = scratch_ / "outside";
    write_file(outside / "kept.txt", "not the viewer's\n");
    const std::string prefix = (tmp / "tevik.logviewer.").string();
    // A viewer that was killed: its folder and its lock file, which nobody holds any more.
    write_file(prefix + "dead/TaskLog.Task-1", "log\n");
    fs::create_directory_symlink(outside, prefix + "dead/link");
    write_file(prefix + "dead.lock", "");
    // One killed between making its lock file and its folder, or between removing the two.
    write_file(prefix + "RnuDcz.lock", "");
    // No owner on record, a link by the name, and another name: none is proven stale.
    write_file(prefix + "unrecorded/file", "x");
    fs::create_directory_symlink(outside, prefix + "link");
    write_file(prefix + "link.lock", "");
    write_file(tmp / "other.dead" / "file", "x");
    write_file(tmp / "other.dead.lock", "");
    // A viewer that still runs: this process.
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    log::commands::TemporaryDirectory live("tevik.logviewer.");

    auto environment = env();
    environment["TMPDIR"] = tmp.string();
    TevikProcess tevik({"logs", "view", demo.string(), "--no-browser", "--port", "0"}, scratch_.path, environment);
    Client client(tevik.announced_port());
    EXPECT_EQ(client.get("/").status, 302); // serving
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix + "dead")));
    EXPECT_FALSE(fs::exists(prefix + "dead.lock"));
    EXPECT_FALSE(fs::exists(prefix + "RnuDcz.lock"));
    for (const std::string& kept : {prefix + "unrecorded", prefix + "link", prefix + "link.lock",
                                    (tmp / "other.dead").string(), live.name(), live.name() + ".lock"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_TRUE(fs::exists(outside / "kept.txt"));

    tevik.signal(SIGINT);
    EXPECT_EQ(tevik.wait(), 0) << tevik.read_all();
}

// A number as the viewer writes it, with its thousands grouped ("1,199").
std::size_t grouped_number(std::string text) {
    std::erase(text, ',');
    return std::stoul(text);
}

TEST_F(LogsExecutable, ALimitOfOpenFilesThatLeavesNoConnectionFailsBeforeAnnouncing) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    const std::regex said(
        "tevik: error: The limit of open files is ([0-9]+): too low for the viewer, which needs ([0-9,]+) to serve one "
        "connection\\. Raise the limit \\(`ulimit -n ([0-9]+)` in the shell that starts the viewer; past the hard "
        "limit that `ulimit -Hn` shows, only root may\\) and start it again\\.\n");
    for (const std::string limit : {"64", "128"}) {
        SCOPED_TRACE(limit);
        TevikProcess tevik({"logs", "view", demo.string(), "--no-browser", "--port", "0"}, scratch_ / "home", env(),
                           limit + ":" + limit);
        const std::string err = tevik.read_all();
        EXPECT_EQ(tevik.wait(), 1);
        // One line, nothing announced before it.
        std::smatch found;
        ASSERT_TRUE(std::regex_match(err, found, said)) << err;
        EXPECT_EQ(found[1], limit);
        EXPECT_GT(grouped_number(found[2]), std::stoul(limit));
        EXPECT_GT(std::stoul(found[3]), grouped_number(found[2]));
    }
}

// What the viewer says it needs is what it needs once its server is built, archives of the
// archive locations included (each holds its extraction folder's lock open): one descriptor
// less fails before anything is announced, and at that limit it serves.
TEST_F(LogsExecutable, AtTheLimitItSaysItNeedsItServesAndBelowItFailsBeforeAnnouncing) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    for (const char* name : {"a.zip", "b.zip", "c.zip"}) write_file(scratch_ / "archives" / "archive" / name, "x");
    const Words view{"logs", "view", demo.string(), "--no-browser", "--port", "0"};
    const std::regex needs("which needs ([0-9,]+) to serve one connection");
    std::size_t needed = 0;
    {
        TevikProcess probe(view, scratch_ / "home", env(), "64:64");
        const std::string err = probe.read_all();
        ASSERT_EQ(probe.wait(), 1) << err;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(err, found, needs)) << err;
        needed = grouped_number(found[1]);
    }
    {
        const std::string below = std::to_string(needed - 1);
        TevikProcess tevik(view, scratch_ / "home", env(), below + ":" + below);
        const std::string err = tevik.read_all();
        EXPECT_EQ(tevik.wait(), 1);
        EXPECT_TRUE(err.starts_with("tevik: error: The limit of open files is " + below + ":")) << err;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(err, found, needs)) << err;
        EXPECT_EQ(grouped_number(found[1]), needed);
    }
    const std::string at = std::to_string(needed);
    TevikProcess tevik(view, scratch_ / "home", env(), at + ":" + at);
    const auto port = tevik.announced_port();
    const std::string serves = "It serves at most 1 connections at once.";
    const std::string& err = tevik.read_until([&](const std::string& text) { return text.find(serves) != text.npos; });
    EXPECT_NE(err.find(serves), std::string::npos) << err;
    EXPECT_EQ(Client(port).get("/").status, 302);
    tevik.signal(SIGINT);
    EXPECT_EQ(tevik.wait(), 0) << tevik.read_all();
}

TEST_F(LogsExecutable, UnderALowLimitOfOpenFilesEveryConnectionPastTheBoundIsAnswered503OrClosed) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    const Words view{"logs", "view", demo.string(), "--no-browser", "--port", "0"};
    // What serving one connection needs, as the viewer says where the limit is too low for it.
    std::size_t needs = 0;
    {
        TevikProcess probe(view, scratch_ / "home", env(), "64:64");
        const std::string err = probe.read_all();
        ASSERT_EQ(probe.wait(), 1) << err;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(err, found, std::regex("which needs ([0-9,]+) to serve"))) << err;
        needs = grouped_number(found[1]);
    }
    // Room for about a dozen connections.
    const std::string limit = std::to_string(needs + 12);
    TevikProcess tevik(view, scratch_ / "home", env(), limit + ":" + limit);
    const auto port = tevik.announced_port();
    const std::regex serves("It serves at most ([0-9]+) connections at once\\.");
    const std::string& err = tevik.read_until([&](const std::string& text) { return std::regex_search(text, serves); });
    std::smatch found;
    ASSERT_TRUE(std::regex_search(err, found, serves)) << err;
    const std::size_t served = std::stoul(found[1]);
    ASSERT_GT(served, 0U);
    ASSERT_LT(served, 64U);

    std::vector<std::unique_ptr<Client>> kept;
    for (std::size_t i = 0; i < served; ++i) {
        kept.push_back(std::make_unique<Client>(port));
        EXPECT_NE(kept.back()->get("/").status, 503) << "connection " << i;
    }
    // Past the bound, more than the refusals that may linger at once, all asking together
    // and kept open: each is answered 503 or closed, none left waiting.
    std::vector<std::unique_ptr<Client>> over;
    for (int i = 0; i < 100; ++i) {
        over.push_back(std::make_unique<Client>(port));
        over.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (std::size_t i = 0; i < over.size(); ++i) {
        try {
            EXPECT_EQ(over[i]->read().status, 503) << "connection " << i;
        } catch (const boost::system::system_error& e) {
            // A read waits at most the stuck-test bound: a connection left unanswered ends here.
            ASSERT_TRUE(e.code() == boost::asio::error::eof || e.code() == boost::asio::error::connection_reset)
                << "connection " << i << ": " << e.what();
        }
    }
    // The bound's connections are still served.
    EXPECT_NE(kept.front()->get("/").status, 503);
    tevik.signal(SIGINT);
    EXPECT_EQ(tevik.wait(), 0) << tevik.read_all();
}

TEST_F(LogsExecutable, ExitStatuses) {
    const struct {
        Words args;
        int status;
        std::string err;
        bool whole; // else a part of stderr
    } cases[] = {
        {{"--help"}, 0, "", true},
        {{"logs", "view", "missing.zip"},
         1,
         "tevik: error: FileNotFoundError: " + (scratch_ / "home" / "missing.zip").string() + "\n",
         true},
        {{"logs", "view"}, 1, "tevik: error: No result archive file was found.\n", true},
        // A run directory without its reporter's socket: one line, no address announced.
        {{"logs", "view", "--liveview", scratch_.path.string()},
         1,
         "tevik: error: FileNotFoundError: [Errno 2] No such file or directory: '" +
             (scratch_ / "reporter.sock").string() + "'\n",
         true},
        {{"logs", "view", "--port", "eighty"},
         2,
         "tevik logs view: error: argument --port: invalid int value: 'eighty'\n",
         false},
        {{"logs", "list"},
         0,
         "'tevik logs list' is deprecated. Please use 'tevik logs view' instead to view results\n",
         true},
        {{"nonsense"}, 2, "invalid choice: 'nonsense'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TevikProcess tevik(c.args, scratch_ / "home", env());
        const std::string err = tevik.read_all();
        EXPECT_EQ(tevik.wait(), c.status);
        if (c.whole)
            EXPECT_EQ(err, c.err);
        else
            EXPECT_THAT(err, HasSubstr(c.err));
    }
}

// An archive location that cannot be walked fails the server's registration, once the viewer
// has said where it would be, as any failure to build the server does; the count of the
// descriptors before that takes it as holding none.
TEST_F(LogsExecutable, AnArchiveLocationThatIsNoFolderFailsOnceTheAddressIsAnnounced) {
    const fs::path demo = fs::path(TEVIK_BINARY_DIR) / "demo.zip";
    const fs::path location = scratch_ / "archives" / "archive";
    fs::remove(location);
    write_file(location, "not a folder");
    TevikProcess tevik({"logs", "view", demo.string(), "--no-browser", "--displayed-url", "http://viewer.test/"},
                       scratch_.path, env());
    const std::string err = tevik.read_all();
    EXPECT_EQ(tevik.wait(), 1);
    EXPECT_EQ(err, "Logfile: " + demo.string() + "\n\nView at: \n    http://viewer.test/\n\nPress Ctrl-C to exit\n\n" +
                       std::string(80, '-') + "\n\ntevik: error: OSError: [Errno 20] Not a directory: '" +
                       location.string() + "'\n");
}

} // namespace
} // namespace tevik::testing
