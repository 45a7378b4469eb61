/*
 * Exercises the screen and task-log handlers and the managed handler registry against real files
 * in a scratch directory. InScratch captures the standard streams and makes the scratch directory
 * the working directory, so relative log names land in it. It gives each test its own logger that
 * writes through a single handler, and TearDown detaches those handlers because the logger tree
 * lasts for the whole process. The tests cover stream choice and colouring, and how construction
 * and changeFile resolve names against HOME and the previous log directory. They also cover
 * records across file switches and failed opens, byte-exact log concatenation, after-fork
 * registration and its scopes, and whether written lines parse back through the viewer's line
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "log/commands/archive_fixture.hpp"
#include "log/commands/server_fixture.hpp"
#include "logging/capture.hpp"
#include "tevik/log/commands/parser/logexecute.hpp"
#include "tevik/log/morda.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::Scratch;
using testing::write_file;

// A scratch directory that is also the working directory while the test runs.
class InScratch : public logging::testing::CapturedStreams {
protected:
    void SetUp() override {
        CapturedStreams::SetUp();
        // A failed getcwd or chdir stops the test here, before any handler is attached.
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    }
    void TearDown() override {
        // The logging tree outlives the test: the next test of this process must not meet
        // these handlers (its logger names repeat) or their levels.
        for (const auto& [logger, handler] : attached_) {
            logger->removeHandler(handler);
            logger->setLevel(logging::NOTSET);
            logger->setPropagate(true);
        }
        attached_.clear();
        // The working directory is restored before the captured streams are released.
        ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
        CapturedStreams::TearDown();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // A logger of its own that writes through `handler` only.
    std::shared_ptr<logging::Logger> logger_to(std::shared_ptr<logging::Handler> handler) {
        // loggers_ restarts at zero in each test, so every test's first logger is named
        // "tevik.test.1"; that is why TearDown must detach.
        auto logger = logging::getLogger("tevik.test." + std::to_string(++loggers_));
        // No propagation keeps records away from root handlers, and DEBUG lets every level
        // through.
        logger->setPropagate(false);
        logger->setLevel(logging::DEBUG);
        logger->addHandler(handler);
        attached_.emplace_back(logger, std::move(handler));
        return logger;
    }

    Scratch dir;

private:
    std::string old_cwd_;
    int loggers_ = 0;
    std::vector<std::pair<std::shared_ptr<logging::Logger>, std::shared_ptr<logging::Handler>>> attached_;
};

TEST_F(InScratch, ScreenHandlerFollowsStandardOutputUnlessGivenAStream) {
    // Without a given stream, a screen handler is coloured and writes to whatever the current
    // stdout stream is; the "%TEST" app name comes from the logger name "tevik.test.N".
    auto screen = std::make_shared<ScreenHandler>();
    EXPECT_TRUE(screen->coloured());
    EXPECT_NE(dynamic_cast<ColouredScreenFormatter*>(screen->formatter().get()), nullptr);
    auto log = logger_to(screen);
    log->error("to stdout");
    EXPECT_NE(out->str().find(": %TEST-ERROR: \x1b[31mto stdout\x1b[0m\x1b[39m\n"), std::string::npos) << out->str();

    auto later = std::make_shared<logging::StringStream>();
    // The handler looks up stdout at each emit, not at construction, so replacing the stream
    // redirects later records.
    logging::set_stdout_stream(later);
    log->info("replaced");
    EXPECT_NE(later->str().find("replaced"), std::string::npos);

    auto given = std::make_shared<logging::StringStream>();
    // An explicit stream takes precedence over stdout, and turning colour off installs a plain
    // ScreenFormatter rather than the coloured subclass.
    screen->stream(given);
    screen->coloured(false);
    EXPECT_FALSE(screen->coloured());
    EXPECT_NE(dynamic_cast<ScreenFormatter*>(screen->formatter().get()), nullptr);
    EXPECT_EQ(dynamic_cast<ColouredScreenFormatter*>(screen->formatter().get()), nullptr);
    log->error("plain");
    EXPECT_NE(given->str().find(": %TEST-ERROR: plain\n"), std::string::npos);
    EXPECT_EQ(later->str().find("plain"), std::string::npos);
    // repr shows the stream's name, and a string stream has none, so it throws.
    EXPECT_THROW(screen->repr(), py::TypeError); // a stream without a name
    // Passing null goes back to following stdout, which is `later` at this point.
    screen->stream(nullptr);
    EXPECT_EQ(screen->stream(), later);

    logging::set_stdout_stream(nullptr);
    EXPECT_EQ(ScreenHandler().repr(), "< ScreenHandler - <stdout> >");
}

TEST_F(InScratch, TaskLogHandlerConstruction) {
    // HOME points at the scratch directory, so a leading "~" expands inside it.
    ScopedEnv home("HOME", dir.path.string());
    ::mkdir(path("logs").c_str(), 0755);
    struct Case {
        std::optional<std::string> argument;
        std::string logfile, logdir, opened;
    };
    // Without a file name, logfile is empty, logdir is the working directory and the stream is
    // /dev/null. For "~/logs/t.log", logfile is expanded but logdir keeps the "~" form; a bare
    // name leaves logdir empty. The last case normalises to x/y.log, which does not exist, so an
    // empty `opened` marks an expected FileNotFoundError.
    const Case cases[] = {
        {std::nullopt, "", dir.path.string(), "/dev/null"},
        {"", "", dir.path.string(), "/dev/null"},
        {"~/logs/t.log", path("logs/t.log"), "~/logs", path("logs/t.log")},
        {"t.log", path("t.log"), "", path("t.log")},
        {path("logs") + "/../x//y.log", path("x/y.log"), path("logs") + "/../x/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.value_or("<none>"));
        if (c.opened.empty()) {
            EXPECT_THROW(TaskLogHandler{c.argument}, py::FileNotFoundError);
            continue;
        }
        auto h = std::make_shared<TaskLogHandler>(c.argument);
        EXPECT_EQ(h->logfile, c.logfile);
        EXPECT_EQ(h->logdir, c.logdir);
        // History starts with the first resolved logfile; changeFile appends the argument as
        // passed.
        EXPECT_EQ(h->history, (std::vector<std::optional<std::string>>{c.logfile}));
        EXPECT_EQ(h->get_name(), "TaskLog-" + c.logfile);
        EXPECT_EQ(h->stream()->name(), c.opened);
        EXPECT_EQ(h->mode, "a");
        EXPECT_FALSE(h->coloured());
        EXPECT_NE(dynamic_cast<TaskLogFormatter*>(h->formatter().get()), nullptr);
        EXPECT_EQ(h->forked_log_pattern, "{parent}:pid-{pid}");
        EXPECT_FALSE(h->_on_fork_logfile);
        EXPECT_FALSE(h->_consolidate_forked_logs);
        // Each handler is closed so no open file carries over into the next case.
        h->close();
    }
    // A third argument of "latin-1" is refused with ValueError.
    EXPECT_THROW(TaskLogHandler(path("t.log"), "a", "latin-1"), py::ValueError);
}

TEST_F(InScratch, ChangeFileResolvesNames) {
    ScopedEnv home("HOME", dir.path.string());
    ::mkdir(path("a").c_str(), 0755);
    ::mkdir(path("a/b").c_str(), 0755);
    ::mkdir(path("logs").c_str(), 0755);
    struct Case {
        std::string built_with;
        std::optional<std::string> argument;
        std::string logfile, logdir;
    };
    // A relative name is joined to the previous logdir, not the working directory. logdir keeps
    // "a/b/.." as given while logfile is normalised, and "~" is not expanded here: "~/u.log"
    // becomes a/~/u.log. A logdir of "~/logs" yields "~/logs/u.log", opened relative to the
    // working directory, hence the literal "~" directories. No name or an empty one keeps logdir
    // and opens /dev/null.
    const Case cases[] = {
        {path("a/t.log"), "u.log", path("a/u.log"), path("a")},
        {path("a/t.log"), path("a/b/../u.log"), path("a/u.log"), path("a/b/..")},
        {"~/logs/t.log", "u.log", "~/logs/u.log", "~/logs"},
        {"t.log", "u.log", "u.log", ""},
        {path("a/t.log"), "~/u.log", path("a") + "/~/u.log", path("a")},
        {path("a/t.log"), std::nullopt, "", path("a")},
        {path("a/t.log"), "", "", path("a")},
    };
    ::mkdir(path("a/~").c_str(), 0755);
    ::mkdir(path("~").c_str(), 0755);
    ::mkdir(path("~/logs").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.value_or("<none>"));
        auto h = std::make_shared<TaskLogHandler>(c.built_with);
        std::string first = h->logfile;
        h->changeFile(c.argument);
        EXPECT_EQ(h->logfile, c.logfile);
        EXPECT_EQ(h->logdir, c.logdir);
        EXPECT_EQ(h->history, (std::vector<std::optional<std::string>>{first, c.argument}));
        EXPECT_EQ(h->get_name(), "TaskLog-" + c.logfile);
        // The opened stream carries the logfile name exactly as stored, even the unexpanded "~"
        // form.
        EXPECT_EQ(h->stream()->name(), c.logfile.empty() ? "/dev/null" : c.logfile);
        h->close();
    }
}

TEST_F(InScratch, RecordsSwitchFilesAndAppend) {
    write_file(path("t.log"), "earlier\n");
    // Mode "a" appends, so the earlier contents stay at the start of t.log.
    auto h = std::make_shared<TaskLogHandler>(path("t.log"));
    auto log = logger_to(h);
    log->info("one");
    h->changeFile("u.log");
    log->info("two");
    h->close();
    h->close(); // only the base close
    // A closed handler has no stream, so this record reaches neither file.
    log->info("dropped while closed");
    h->changeFile(path("t.log")); // after close: nothing to flush
    log->info("three");
    h->close();
    std::string t = read_file(path("t.log")), u = read_file(path("u.log"));
    EXPECT_EQ(t.substr(0, 8), "earlier\n");
    EXPECT_NE(t.find("]: one\n"), std::string::npos);
    EXPECT_NE(t.find("]: three\n"), std::string::npos);
    EXPECT_EQ(t.find("two"), std::string::npos);
    EXPECT_NE(u.find("]: two\n"), std::string::npos);
    EXPECT_EQ(u.find("dropped"), std::string::npos);
}

// A failed changeFile still stores the new logfile, and leaves no stream. Records are then dropped
// with one "cannot open the task log" note on stderr, never the standard logging error report,
// until a later changeFile succeeds.
TEST_F(InScratch, FailedChangeFileDropsRecordsUntilTheNextOneSucceeds) {
    auto h = std::make_shared<TaskLogHandler>(path("t.log"));
    auto log = logger_to(h);
    EXPECT_THROW(h->changeFile(path("missing/dir/u.log")), py::FileNotFoundError);
    EXPECT_EQ(h->logfile, path("missing/dir/u.log"));
    log->info("lost one");
    log->info("lost two");
    std::string said = err->str();
    EXPECT_EQ(said.find("--- Logging error ---"), std::string::npos) << said;
    EXPECT_NE(said.find("cannot open the task log"), std::string::npos);
    // Searching again from just past the first match proves the note was written only once.
    EXPECT_EQ(said.find("cannot open", said.find("cannot open") + 1), std::string::npos); // once
    h->changeFile(path("v.log"));
    log->info("back");
    h->close();
    EXPECT_NE(read_file(path("v.log")).find("]: back\n"), std::string::npos);
    EXPECT_EQ(read_file(path("t.log")).find("lost"), std::string::npos);
}

TEST_F(InScratch, ConcatenateLogCopiesBytesUnchanged) {
    // CR LF, invalid UTF-8, a 200000-byte run and a missing final newline would each show any
    // decoding, line translation or chunking in the copy.
    const std::string bytes = "child line\r\n\xff\xfe not UTF-8\n" + std::string(200000, 'x') + "\nno line end";
    write_file(path("child.log"), bytes);
    write_file(path("kept.log"), "kept\n");
    auto h = std::make_shared<TaskLogHandler>(path("t.log"));
    auto log = logger_to(h);
    log->info("before");
    // By default the copied file is removed; passing false keeps it, and a relative name is taken
    // from the working directory.
    h->concatenateLog(path("child.log"));
    h->concatenateLog("kept.log", false);
    log->info("after");
    EXPECT_FALSE(std::filesystem::exists(path("child.log")));
    EXPECT_TRUE(std::filesystem::exists(path("kept.log")));
    // The source was removed by the first concatenation, so a second one has nothing to open.
    EXPECT_THROW(h->concatenateLog(path("child.log")), py::FileNotFoundError);

    // The handler's own file, by any name, is neither copied nor removed.
    h->concatenateLog(path("t.log"));
    h->concatenateLog("./t.log", true);
    EXPECT_TRUE(std::filesystem::exists(path("t.log")));
    h->close();
    std::string t = read_file(path("t.log"));
    // The kept file's text directly follows the child bytes because the child ended without a
    // newline.
    auto before = t.find("]: before\n"), copied = t.find(bytes), kept = t.find("no line endkept\n"),
         after = t.find("]: after\n");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(copied, std::string::npos);
    EXPECT_LT(before, copied);
    EXPECT_LT(copied, kept);
    EXPECT_LT(kept, after);
    // "before" occurs once, so concatenating the handler's own file did not duplicate it.
    EXPECT_EQ(t.find("before", before + 10), std::string::npos);
}

TEST_F(InScratch, ColouredSwitchBuildsANewFormatterEachTime) {
    // The arguments are no file, append mode, no encoding and colour on.
    auto h = std::make_shared<TaskLogHandler>(std::nullopt, "a", std::nullopt, true);
    auto first = h->formatter();
    EXPECT_NE(dynamic_cast<ColouredTaskLogFormatter*>(first.get()), nullptr);
    // Setting colour, even to its current value, builds a fresh formatter.
    h->coloured(true);
    EXPECT_NE(h->formatter(), first);
    h->coloured(false);
    EXPECT_EQ(dynamic_cast<ColouredTaskLogFormatter*>(h->formatter().get()), nullptr);
    EXPECT_NE(dynamic_cast<TaskLogFormatter*>(h->formatter().get()), nullptr);
}

TEST_F(InScratch, ForkedSupportRegistration) {
    // Captures the info messages compared at the end of the test.
    testing::CapturedLog messages("tevik.log.morda");
    auto h = std::make_shared<TaskLogHandler>(path("t.log"));
    auto twin = std::make_shared<TaskLogHandler>(path("t.log"));
    EXPECT_FALSE(h->forkRegistered());
    // enableForked registers only once, but each call sets the consolidation flag from its
    // argument. The plain second call therefore turns consolidation off, and the later call with
    // true turns it back on.
    h->enableForked(true);
    h->enableForked();
    EXPECT_TRUE(h->forkRegistered());
    // Registration belongs to the handler object, not to the file it writes.
    EXPECT_FALSE(twin->forkRegistered());
    EXPECT_FALSE(h->_consolidate_forked_logs);
    h->enableForked(true);
    // Unregistering leaves the consolidation flag as it was, and a second disable only logs that
    // nothing was enabled.
    h->disableForked();
    EXPECT_FALSE(h->forkRegistered());
    EXPECT_TRUE(h->_consolidate_forked_logs);
    h->disableForked();
    // Anything registered with this very handler counts.
    auto key = proc::register_after_fork<TaskLogHandler>(twin, [](TaskLogHandler&) {});
    EXPECT_TRUE(twin->forkRegistered());
    // Removed, so the twin's close and later tests meet no leftover hook.
    proc::remove_after_fork(key);
    EXPECT_EQ(
        messages.messages(),
        (std::vector<std::string>{"Enabled forked tasklog generation", "Forked tasklog generation is already enabled",
                                  "Forked tasklog generation is already enabled", "Disabled forked tasklog generation",
                                  "Forked tasklog generation was not enabled."}));
    h->close();
    twin->close();
}

TEST_F(InScratch, NextForkLogfileScopeRestoresAlsoAfterAFailure) {
    testing::CapturedLog messages("tevik.log.morda");
    auto h = std::make_shared<TaskLogHandler>(path("t.log"));
    {
        // While the scope lives, the handler is registered and the next child's file is set.
        // Leaving the scope undoes the registration it made and clears the file name, which gives
        // the "Disabled" message.
        auto scope = h->next_fork_logfile("worker.log");
        EXPECT_TRUE(h->forkRegistered());
        EXPECT_EQ(h->_on_fork_logfile, "worker.log");
        EXPECT_FALSE(h->_consolidate_forked_logs);
    }
    EXPECT_FALSE(h->forkRegistered());
    EXPECT_FALSE(h->_on_fork_logfile);
    EXPECT_EQ(messages.messages(),
              (std::vector<std::string>{"Enabled forked tasklog generation", "Disabled forked tasklog generation"}));

    // The handler was already registered, so the scopes inside the try must not unregister it when
    // they end.
    h->enableForked(true);
    try {
        auto scope = h->next_fork_logfile("w.log", false); // false keeps consolidation on
        EXPECT_TRUE(h->_consolidate_forked_logs);
        // The inner scope clears the next-fork file, and exception unwinding runs both scopes'
        // destructors, restoring the earlier settings.
        auto inner = h->consolidate_next_forked_logfile();
        EXPECT_FALSE(h->_on_fork_logfile);
        throw py::ValueError("body failed");
    } catch (const py::ValueError&) {}
    EXPECT_FALSE(h->_on_fork_logfile);
    EXPECT_TRUE(h->_consolidate_forked_logs);
    EXPECT_TRUE(h->forkRegistered()); // it was registered before the scope
    // Consolidation is turned off while the registration stays, so the next scope's effect can be
    // seen.
    h->enableForked(false);
    {
        // With no file name and true, consolidation is on only while the scope lives.
        auto scope = h->next_fork_logfile(std::nullopt, true);
        EXPECT_TRUE(h->_consolidate_forked_logs);
    }
    EXPECT_FALSE(h->_consolidate_forked_logs);
    h->disableForked();
    h->close();
}

TEST_F(InScratch, TaskLogLinesReadBackThroughTheViewersLineTests) {
    auto h = std::make_shared<TaskLogHandler>(path("TaskLog.Task-1"));
    auto log = logger_to(h);
    // One line, a warning split into two parts, and a message plus its exception line give the
    // five lines asserted below.
    log->info("+++ edge-r1: executing command 'show version' +++");
    log->warning("two\nlines: with: separators");
    try {
        throw py::KeyError("'missing'");
    } catch (...) {
        log->exception("failed");
    }
    h->close();
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    std::string text = read_file(path("TaskLog.Task-1"));
    // The file ends with a newline, so splitting leaves an empty last element.
    std::vector<std::string> lines = py::split(text, "\n");
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Every line, continuation parts and the exception line included, must carry this host's
        // prefix and a time the viewer can extract.
        EXPECT_TRUE(commands::parser::has_line_prefix(std::string(host), line));
        EXPECT_FALSE(commands::parser::has_line_prefix(std::string("other-host"), line));
        auto time = commands::parser::get_time(line);
        ASSERT_TRUE(time);
        EXPECT_TRUE(std::regex_match(*time, std::regex(R"(\d\d:\d\d:\d\d)"))) << *time;
    }
    EXPECT_NE(lines[0].find("%TEST-6-INFO: %[pid="), std::string::npos);
    EXPECT_NE(lines[4].find("]: KeyError: 'missing'"), std::string::npos);
}

TEST_F(InScratch, ManagedHandlersAndTheirExitHook) {
    auto& handlers = morda::managed_handlers();
    // load fills the registry with a task-log handler first and a screen handler second, and
    // installs the record factory.
    morda::load();
    auto tasklog = handlers.tasklog();
    auto screen = handlers.screen();
    ASSERT_TRUE(tasklog);
    ASSERT_TRUE(screen);
    // The loaded task-log handler has no file, so its logfile is empty.
    EXPECT_EQ(tasklog->logfile, "");
    EXPECT_TRUE(screen->coloured());
    EXPECT_EQ(handlers.items()[0].first, "tasklog");
    EXPECT_EQ(handlers.items()[1].first, "screen");
    // A plain log call now makes a MordaLogRecord.
    auto made = logging::getLogRecordFactory()("x", logging::INFO, "f", 1, "m", Json::array(), nullptr, "", {});
    EXPECT_NE(dynamic_cast<MordaLogRecord*>(made.get()), nullptr);

    // Its close throws, yet "extra", registered after it, is still closed, so closing goes on past
    // the failure.
    struct FailingClose : logging::StreamHandler {
        using StreamHandler::StreamHandler;
        void close() override { throw py::OSError("close failed"); }
    };
    auto file = std::make_shared<logging::FileStream>(path("extra.log"), "a");
    auto extra = std::make_shared<logging::StreamHandler>(file);
    auto on_stderr = std::make_shared<logging::StreamHandler>(logging::stderr_stream());
    handlers.set("failing", std::make_shared<FailingClose>(file));
    handlers.set("extra", extra);
    handlers.set("err", on_stderr);
    morda::closeManagedHandlers();
    // Handlers on stdout or stderr stay open; the task-log handler is closed and drops its stream;
    // the file-backed one is closed.
    EXPECT_FALSE(screen->closed());
    EXPECT_TRUE(tasklog->closed());
    EXPECT_EQ(tasklog->stream(), nullptr);
    EXPECT_TRUE(extra->closed());
    EXPECT_FALSE(file->closed()); // the framework handler's close leaves the stream open
    EXPECT_FALSE(on_stderr->closed());
    // A screen handler whose stream is a file is closed too.
    screen->stream(file);
    morda::closeManagedHandlers();
    EXPECT_TRUE(screen->closed());
    // Looking up a name that was never set throws KeyError.
    EXPECT_THROW(handlers.at("nothing"), py::KeyError);
}

} // namespace
} // namespace tevik::log
