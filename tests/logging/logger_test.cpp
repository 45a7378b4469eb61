/*
 * Checks the logger tree kept by a private Manager whose root is at WARNING. The tests cover how
 * dotted names link to parents and how placeholders are replaced, how effective levels and
 * propagation decide which handlers see a record, and the last-resort output when no handler
 * exists. They also cover call-site fields, exception, extra and stack data, filters, level names,
 * and a replaceable record factory. ListHandler stores a clone of each record it handles, so each
 * test can inspect records after logging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "capture.hpp"
#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {
namespace {

using ::testing::StartsWith;

// Keeps every record it is given.
class ListHandler : public Handler {
public:
    explicit ListHandler(int level = NOTSET) : Handler(level) {}
    // The record arrives by reference, so a clone is kept. clone must keep the record's class, as
    // the factory test below checks.
    void emit(LogRecord& record) override { records.push_back(record.clone()); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // getMessage merges msg with args again each time it is called.
        for (const auto& r : records) out.push_back(r->getMessage());
        return out;
    }
    std::vector<std::shared_ptr<LogRecord>> records;
};

class LoggerTest : public testing::CapturedStreams {
protected:
    Manager manager{std::make_shared<RootLogger>(WARNING)};
};

TEST_F(LoggerTest, NamesFormATreeWithPlaceholdersRelinkedWhenTheirLoggerAppears) {
    // The root is named "root", and both "" and "root" return it.
    auto root = manager.root();
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(manager.getLogger(""), root);
    EXPECT_EQ(manager.getLogger("root"), root);

    // Before any ancestor exists, "a.b.c" hangs from root, and "a.b" is entered as a null
    // placeholder.
    auto abc = manager.getLogger("a.b.c");
    EXPECT_EQ(manager.getLogger("a.b.c"), abc);
    EXPECT_EQ(abc->parent(), root.get());
    auto abx = manager.getLogger("a.bx");
    EXPECT_EQ(manager.loggerDict().at("a.b"), nullptr); // a placeholder

    // Creating "a" relinks everything that hung from root beneath it.
    auto a = manager.getLogger("a");
    EXPECT_EQ(abc->parent(), a.get());
    EXPECT_EQ(abx->parent(), a.get());

    // "a.b" fills its placeholder and takes "a.b.c" as a child, while "a.bx" stays with "a".
    auto ab = manager.getLogger("a.b");
    EXPECT_EQ(ab->parent(), a.get());
    EXPECT_EQ(abc->parent(), ab.get());
    EXPECT_EQ(abx->parent(), a.get());
    EXPECT_EQ(a->getChild("b"), ab);
    EXPECT_EQ(root->getChild("a"), a);

    // A deeper logger that already found a nearer parent keeps it.
    auto pqrs = manager.getLogger("p.q.r.s");
    auto pqr = manager.getLogger("p.q.r");
    auto pq = manager.getLogger("p.q");
    EXPECT_EQ(pqrs->parent(), pqr.get());
    EXPECT_EQ(pqr->parent(), pq.get());
    EXPECT_EQ(pq->parent(), root.get());

    // A dotted name never adopts a sibling that merely shares its text as a prefix.
    auto ab_c = manager.getLogger("ab.c");
    EXPECT_EQ(ab_c->parent(), root.get());
}

TEST_F(LoggerTest, EffectiveLevelComesFromTheNearestSetLevel) {
    auto a = manager.getLogger("a");
    auto abc = manager.getLogger("a.b.c");
    // The search for a level stops at the first ancestor whose level is not NOTSET: root's WARNING
    // here, and then "a"'s DEBUG.
    EXPECT_EQ(abc->getEffectiveLevel(), WARNING);
    a->setLevel("DEBUG");
    EXPECT_EQ(abc->getEffectiveLevel(), DEBUG);
    EXPECT_TRUE(abc->isEnabledFor(DEBUG));
    abc->setLevel(ERROR);
    EXPECT_FALSE(abc->isEnabledFor(WARNING));
    // A disabled logger refuses every level, even CRITICAL.
    abc->setDisabled(true);
    EXPECT_FALSE(abc->isEnabledFor(CRITICAL));
}

TEST_F(LoggerTest, RecordsPropagateUpTheChainUntilPropagateIsOff) {
    auto on_root = std::make_shared<ListHandler>();
    auto on_a = std::make_shared<ListHandler>();
    // A handler's own level filters too, so on_ab takes only ERROR records.
    auto on_ab = std::make_shared<ListHandler>(ERROR);
    manager.root()->addHandler(on_root);
    manager.getLogger("a")->addHandler(on_a);
    manager.getLogger("a.b")->addHandler(on_ab);
    manager.getLogger("a.b")->addHandler(on_ab); // added once only
    auto abc = manager.getLogger("a.b.c");

    abc->warning("w");
    abc->error("e");
    EXPECT_EQ(on_root->messages(), (std::vector<std::string>{"w", "e"}));
    EXPECT_EQ(on_a->messages(), (std::vector<std::string>{"w", "e"}));
    EXPECT_EQ(on_ab->messages(), (std::vector<std::string>{"e"}));

    // With propagate off at "a.b", its own handler still receives the record, but "a" and root do
    // not.
    manager.getLogger("a.b")->setPropagate(false);
    abc->error("stops at a.b");
    EXPECT_EQ(on_ab->records.size(), 2u);
    EXPECT_EQ(on_a->records.size(), 2u);
    EXPECT_EQ(on_root->records.size(), 2u);

    manager.getLogger("a.b")->setDisabled(true);
    manager.getLogger("a.b")->error("disabled");
    EXPECT_EQ(on_ab->records.size(), 2u);
    // The disabled logger's record is dropped before any handler or the last resort is used, so
    // stderr stays empty.
    EXPECT_TRUE(err->str().empty());
}

TEST_F(LoggerTest, LastResortWritesWarningsToTheCurrentStderrWhenNoHandlerExists) {
    auto quiet = manager.getLogger("quiet");
    quiet->setLevel(DEBUG);
    // The last resort has its own WARNING threshold, so this INFO record is not written even
    // though the logger allows DEBUG. What it writes is only the bare message.
    quiet->info("not shown");
    quiet->warning("shown %d", 1);
    EXPECT_EQ(err->str(), "shown 1\n");
    EXPECT_TRUE(out->str().empty());

    auto saved = lastResort();
    // Without a last resort, a single notice naming the logger is printed once, no matter how many
    // records are lost.
    setLastResort(nullptr);
    quiet->warning("lost");
    quiet->warning("lost again");
    // lastResort is process-wide, so the saved one is put back.
    setLastResort(saved);
    EXPECT_EQ(err->str(), "shown 1\nNo handlers could be found for logger \"quiet\"\n");
}

TEST_F(LoggerTest, CallsCarryArgumentsPlaceExceptionAndExtraFields) {
    auto handler = std::make_shared<ListHandler>();
    auto log = manager.getLogger("tevik.log.commands.archive");
    log->addHandler(handler);
    log->setLevel(DEBUG);

    std::filesystem::path path = "/tmp/run/TaskLog";
    // The record's lineno must be the line of the call below. funcName is the gtest test-body
    // method, and filename and module come from this file's name.
    int line = __LINE__ + 1;
    // A filesystem path is accepted for %s and prints as its text.
    log->info("Logfile: %s (%d bytes)", path, 12);
    auto& record = *handler->records.at(0);
    EXPECT_EQ(record.getMessage(), "Logfile: /tmp/run/TaskLog (12 bytes)");
    EXPECT_EQ(record.name, "tevik.log.commands.archive");
    EXPECT_EQ(record.levelname, "INFO");
    EXPECT_EQ(record.lineno, line);
    EXPECT_EQ(record.funcName, "TestBody");
    EXPECT_EQ(record.filename, "logger_test.cpp");
    EXPECT_EQ(record.module, "logger_test");
    EXPECT_EQ(record.threadName, "MainThread");

    try {
        throw py::ValueError("boom");
    } catch (...) {
        // exception() logs at ERROR and attaches the exception being handled. Extra adds a
        // "colour" field that field() returns.
        log->exception("failed %s", "x", Extra{{{"colour", "red"}}});
    }
    auto& failed = *handler->records.at(1);
    EXPECT_EQ(failed.levelno, ERROR);
    EXPECT_EQ(Formatter().format(failed), "failed x\nValueError: boom");
    EXPECT_EQ(failed.field("colour"), Json("red"));

    // StackInfo asks the logger to capture the stack into stack_info.
    log->debug("here", StackInfo{});
    EXPECT_THAT(handler->records.at(2)->stack_info.value(), StartsWith("Stack (most recent call last):\n  File \""));

    // Extra keys that clash with the record's own fields, such as msg or message, are refused with
    // KeyError.
    EXPECT_THROW(log->info("x", Extra{{{"msg", "clash"}}}), py::KeyError);
    EXPECT_THROW(log->info("x", Extra{{{"message", "clash"}}}), py::KeyError);
}

TEST_F(LoggerTest, FiltersOnLoggersAndHandlers) {
    // A Filter name passes that exact logger and its dotted descendants. It refuses "a.bc",
    // ancestors such as "a", and names that only contain "a.b" elsewhere.
    Filter by_name("a.b");
    auto record_of = [](const std::string& name) { return LogRecord(name, INFO, "f", 1, "m", Json::array(), nullptr); };
    for (const char* passes : {"a.b", "a.b.c"}) {
        auto r = record_of(passes);
        EXPECT_TRUE(by_name.filter(r)) << passes;
    }
    for (const char* refused : {"a.bc", "a", "b.a.b"}) {
        auto r = record_of(refused);
        EXPECT_FALSE(by_name.filter(r)) << refused;
    }

    auto handler = std::make_shared<ListHandler>();
    auto log = manager.getLogger("f");
    log->addHandler(handler);
    // addFilter accepts a callable and returns the handle that removeFilter needs.
    auto drop_secret = log->addFilter([](LogRecord& r) { return r.msg != "secret"; });
    handler->addFilter(std::make_shared<Filter>("f"));
    log->warning("secret");
    log->warning("public");
    log->removeFilter(drop_secret);
    log->warning("secret");
    EXPECT_EQ(handler->messages(), (std::vector<std::string>{"public", "secret"}));
}

// Level names are kept process-wide and work in both directions. An unregistered number prints as
// "Level N". "WARN" is read as WARNING, integers pass through unchanged, unknown names raise
// ValueError, and a non-integer number raises TypeError.
TEST(Levels, NamesAddedAtRunTimeAndUnknownOnes) {
    EXPECT_EQ(getLevelName(WARNING), "WARNING");
    EXPECT_EQ(getLevelName(17), "Level 17");
    addLevelName(17, "TRACE17");
    EXPECT_EQ(getLevelName(17), "TRACE17");
    EXPECT_EQ(checkLevel("TRACE17"), 17);
    EXPECT_EQ(LogRecord("x", 17, "f", 1, "m", Json::array(), nullptr).levelname, "TRACE17");
    EXPECT_EQ(checkLevel("WARN"), WARNING);
    EXPECT_EQ(checkLevel(35), 35);
    EXPECT_FAILS_WITH(checkLevel("LOUD"), py::ValueError, "Unknown level: 'LOUD'");
    EXPECT_THROW(checkLevel(1.5), py::TypeError);
}

// A record class of the kind later code installs: an extra field and its own clone.
class TaggedRecord : public LogRecord {
public:
    using LogRecord::LogRecord;
    // Copying the derived object keeps tag alive in ListHandler's stored clones.
    std::shared_ptr<LogRecord> clone() const override { return std::make_shared<TaggedRecord>(*this); }
    // Because field reports "tag", templates can print it, and an Extra with the same key counts
    // as a clash.
    std::optional<Json> field(std::string_view key) const override {
        if (key == "tag") return tag;
        return LogRecord::field(key);
    }
    std::string tag = "T1";
};

TEST_F(LoggerTest, TheRecordFactoryMakesEveryRecord) {
    // The factory receives the logger's constructor arguments unchanged. Passing nullptr restores
    // the default record class.
    setLogRecordFactory([](auto&&... a) { return std::make_shared<TaggedRecord>(std::forward<decltype(a)>(a)...); });
    auto handler = std::make_shared<ListHandler>();
    auto log = manager.getLogger("factory");
    log->addHandler(handler);
    log->warning("hello");
    // The clashing call throws before any record is handled, so only two records are stored.
    EXPECT_THROW(log->warning("x", Extra{{{"tag", "clash"}}}), py::KeyError);
    setLogRecordFactory(nullptr);
    log->warning("plain");

    ASSERT_EQ(handler->records.size(), 2u);
    auto* tagged = dynamic_cast<TaggedRecord*>(handler->records[0].get());
    ASSERT_NE(tagged, nullptr); // clone kept the class
    EXPECT_EQ(Formatter("%(tag)s %(message)s").format(*tagged), "T1 hello");
    EXPECT_EQ(dynamic_cast<TaggedRecord*>(handler->records[1].get()), nullptr);
}

} // namespace
} // namespace tevik::logging
