/*
 * Checks handlers on a private Manager whose root is at WARNING, inside captured stdout and stderr
 * and a scratch directory. Records go from a logger to StreamHandler, FileHandler or NullHandler.
 * Failures while emitting go to handleError, which writes a report to the current stderr instead
 * of throwing. The tests cover stream swapping, file opening, delayed opening and reopening, the
 * global name registry, and whole records under concurrent logging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "capture.hpp"
#include "support/files.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

using tevik::testing::read_file;

class HandlerTest : public testing::CapturedStreams {
protected:
    // Each test logger is set to DEBUG, so only the handlers decide what gets written.
    std::shared_ptr<Logger> logger(const std::string& name) {
        auto log = manager.getLogger(name);
        log->setLevel(DEBUG);
        return log;
    }

    // A private Manager keeps these loggers out of the process-wide tree.
    Manager manager{std::make_shared<RootLogger>(WARNING)};
    tevik::testing::Scratch scratch;
    // dir is declared after scratch, so it binds to a path that has already been constructed.
    const fs::path& dir = scratch.path;
};

TEST_F(HandlerTest, StreamHandlerWritesOneTextAndTerminatorPerRecord) {
    auto sink = std::make_shared<StringStream>();
    auto handler = std::make_shared<StreamHandler>(sink);
    handler->setFormatter(std::make_shared<Formatter>("%(levelname)s:%(message)s"));
    auto log = logger("s");
    log->addHandler(handler);
    // Newlines inside a message are written unchanged, and the terminator follows each record.
    // "\n" is the terminator here, and "|" is used after the change below.
    log->info("two\nlines");
    handler->terminator = "|";
    log->debug("d");
    EXPECT_EQ(sink->str(), "INFO:two\nlines\nDEBUG:d|");

    auto other = std::make_shared<StringStream>();
    // setStream returns the stream it replaced, or nullptr when the new stream is the one already
    // in use.
    EXPECT_EQ(handler->setStream(other), sink);
    EXPECT_EQ(handler->setStream(other), nullptr);

    // Without a stream: the process's stderr as it was at construction.
    StreamHandler on_stderr;
    // A plain StreamHandler keeps the stderr that was current at construction. StderrHandler reads
    // the current stderr each time, so only it follows the later set_stderr_stream.
    EXPECT_EQ(on_stderr.stream(), stderr_stream());
    EXPECT_EQ(std::static_pointer_cast<Stream>(err), stderr_stream());
    StderrHandler follows;
    auto later = std::make_shared<StringStream>();
    set_stderr_stream(later);
    EXPECT_EQ(follows.stream(), later);
    EXPECT_EQ(on_stderr.stream(), std::static_pointer_cast<Stream>(err));
}

TEST_F(HandlerTest, HandleErrorReportsFailuresWithoutThrowing) {
    auto sink = std::make_shared<StringStream>();
    auto handler = std::make_shared<StreamHandler>(sink);
    auto log = logger("broken");
    log->addHandler(handler);

    // "%d" given a string fails inside formatting. The report on stderr has a header, the error,
    // the call stack, and the message and arguments in Python's repr form.
    EXPECT_NO_THROW(log->info("count %d", "x"));
    EXPECT_THAT(err->str(), HasSubstr("--- Logging error ---\n"
                                      "TypeError: %d format: a real number is required, not str\n"
                                      "Call stack:\n"));
    EXPECT_THAT(err->str(), HasSubstr("Message: 'count %d'\nArguments: ('x',)\n"));

    handler->setFormatter(std::make_shared<Formatter>("%(nope)s"));
    EXPECT_NO_THROW(log->info("m"));
    EXPECT_THAT(err->str(), HasSubstr("KeyError: 'nope'\n"));

    // A stream closed before use makes each write fail with ValueError, and the failure is
    // reported rather than thrown.
    auto closed = std::make_shared<FileStream>((dir / "c.log").string(), "w");
    closed->close();
    auto on_closed = std::make_shared<StreamHandler>(closed);
    log->removeHandler(handler);
    log->addHandler(on_closed);
    EXPECT_NO_THROW(log->info("m"));
    EXPECT_THAT(err->str(), HasSubstr("ValueError: I/O operation on closed file.\n"));

    auto before = err->str();
    // With raiseExceptions false, failures produce no report at all. The fixture's TearDown sets
    // it back to true.
    raiseExceptions = false;
    log->info("again");
    EXPECT_EQ(err->str(), before);

    // Reporting on a broken stderr stays silent too.
    raiseExceptions = true;
    // The closed stream now serves as stderr, so writing the report itself fails, and that must
    // not throw either.
    set_stderr_stream(closed);
    EXPECT_NO_THROW(log->info("again %d", "x"));
}

TEST_F(HandlerTest, FileHandlerAppendsToTheAbsolutePathAndOpensLateWhenDelayed) {
    auto path = dir / "task.log";
    tevik::testing::write_file(path, "before\n");
    // The default mode appends, so "before" survives. The file is opened at construction, and
    // baseFilename holds the path.
    auto handler = std::make_shared<FileHandler>(path.string());
    EXPECT_EQ(handler->baseFilename, path.string());
    EXPECT_EQ(handler->stream()->name(), path.string());
    auto log = logger("file");
    log->addHandler(handler);
    log->info("one");
    log->info("two");
    EXPECT_EQ(read_file(path), "before\none\ntwo\n");
    handler->close();
    EXPECT_TRUE(handler->closed());
    // After close, the stream is gone, and the next record opens the file again in append mode.
    EXPECT_EQ(handler->stream(), nullptr);
    log->info("reopened");
    EXPECT_EQ(read_file(path), "before\none\ntwo\nreopened\n");

    auto late = dir / "late.log";
    // The fourth argument delays opening, so no file exists until the first record arrives.
    auto delayed = std::make_shared<FileHandler>(late.string(), "w", std::nullopt, true);
    EXPECT_FALSE(fs::exists(late));
    log->removeHandler(handler);
    log->addHandler(delayed);
    log->info("first");
    EXPECT_EQ(read_file(late), "first\n");
    delayed->close();
    log->info("after close"); // mode "w" is not reopened after close
    EXPECT_EQ(read_file(late), "first\n");
    // The record that is not written after close produces no error report.
    EXPECT_TRUE(err->str().empty());
}

TEST_F(HandlerTest, FileHandlerRefusesBadArguments) {
    // An unknown mode, an encoding other than UTF-8 and a missing directory are each refused at
    // construction.
    EXPECT_THROW(FileHandler((dir / "x.log").string(), "q"), py::ValueError);
    EXPECT_THROW(FileHandler((dir / "x.log").string(), "a", "latin-1"), py::ValueError);
    EXPECT_THROW(FileHandler((dir / "missing" / "x.log").string()), py::FileNotFoundError);

    auto cwd = fs::current_path();
    fs::current_path(dir);
    // baseFilename is made absolute and normalized against the working directory at construction:
    // "./sub/../rel.log" becomes dir/rel.log. Delay means "sub" never has to exist. The working
    // directory is restored right after.
    FileHandler relative("./sub/../rel.log", "a", "UTF8", true);
    fs::current_path(cwd);
    EXPECT_EQ(relative.baseFilename, (dir / "rel.log").string());
}

TEST_F(HandlerTest, NamedHandlersAreFoundByNameUntilClosedOrGone) {
    auto handler = std::make_shared<NullHandler>();
    // set_name registers the handler globally. Renaming drops the old name, and closing drops the
    // current one.
    handler->set_name("tests.registry");
    EXPECT_EQ(getHandlerByName("tests.registry"), handler);
    handler->set_name("tests.renamed");
    EXPECT_EQ(getHandlerByName("tests.registry"), nullptr);
    handler->close();
    EXPECT_EQ(getHandlerByName("tests.renamed"), nullptr);

    auto other = std::make_shared<NullHandler>();
    other->set_name("tests.dropped");
    // Releasing the last owner removes the entry, so the registry does not keep a handler alive.
    other.reset();
    EXPECT_EQ(getHandlerByName("tests.dropped"), nullptr);
}

TEST_F(HandlerTest, ConcurrentRecordsEachStayWhole) {
    auto sink = std::make_shared<StringStream>();
    auto handler = std::make_shared<StreamHandler>(sink);
    auto log = logger("threads");
    log->addHandler(handler);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log->info("thread %d record %d", t, i);
        });
    for (auto& thread : threads) thread.join();

    std::istringstream lines(sink->str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_THAT(line, ::testing::MatchesRegex("thread [0-3] record [0-9]+"));
    }
    EXPECT_EQ(count, 800);
}

} // namespace
} // namespace tevik::logging
