#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {
namespace {

using ::testing::HasSubstr;

class ConfigTest : public testing::CapturedStreams {
protected:
    // The reset runs before the base TearDown restores the streams and raiseExceptions. It sets
    // "disable_existing_loggers" to false, so loggers that other tests still hold stay enabled
    // (the last test below shows what a reset without it does).
    void TearDown() override {
        // Leave the process's tree as plain as it was.
        dictConfig({{"version", 1}, {"disable_existing_loggers", false}, {"root", {{"level", "WARNING"}}}});
        CapturedStreams::TearDown();
    }
};

TEST_F(ConfigTest, BuildsFormattersHandlersLoggersAndRoot) {
    // Tracing the four records: cfg.app.db reaches cfg.app's console handler, because the only_app
    // filter passes names under cfg.app. The debug record passes the logger's DEBUG level but not
    // the handler's INFO level. cfg.other's warning is refused by the filter, dropped by the
    // NullHandler, and stopped at root by the errors handler's level 40. cfg.elsewhere's error
    // reaches root's errors handler, which prints only the year from "%Y". Because cfg.app does
    // not propagate, its records never reach stderr.
    dictConfig(Json::parse(R"j({
        "version": 1,
        "disable_existing_loggers": false,
        "formatters": {"plain": {"format": "%(levelname)s %(name)s: %(message)s"},
                       "dated": {"format": "%(asctime)s %(message)s", "datefmt": "%Y"}},
        "filters": {"only_app": {"name": "cfg.app"}},
        "handlers": {"console": {"class": "logging.StreamHandler", "stream": "ext://sys.stdout",
                                 "level": "INFO", "formatter": "plain", "filters": ["only_app"]},
                     "errors": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr",
                                "formatter": "dated", "level": 40},
                     "quiet": {"class": "logging.NullHandler"}},
        "loggers": {"cfg.app": {"level": "DEBUG", "handlers": ["console"], "propagate": false},
                    "cfg.other": {"handlers": ["console", "quiet"]}},
        "root": {"level": "INFO", "handlers": ["errors"]}
    })j"));
    auto app = getLogger("cfg.app");
    EXPECT_EQ(app->level(), DEBUG);
    EXPECT_FALSE(app->propagate());
    app->getChild("db")->info("connected to %s", "db1");
    app->debug("below the handler's level");
    getLogger("cfg.other")->warning("refused by the filter");
    getLogger("cfg.elsewhere")->error("to root");
    EXPECT_EQ(out->str(), "INFO cfg.app.db: connected to db1\n");
    EXPECT_THAT(err->str(), ::testing::MatchesRegex("[0-9]{4} to root\n"));

    auto console = getHandlerByName("console");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->level(), INFO);
    EXPECT_EQ(std::dynamic_pointer_cast<StreamHandler>(console)->stream(), stdout_stream());
    // cfg.other holds both handlers it named, console and quiet.
    EXPECT_EQ(getLogger("cfg.other")->handlers().size(), 2u);
    EXPECT_EQ(getLogger()->getEffectiveLevel(), INFO);
}

// Stands for a formatter and a handler class that later code registers.
class TaggingFormatter : public Formatter {
public:
    explicit TaggingFormatter(std::string tag) : Formatter("%(message)s"), tag(std::move(tag)) {}
    std::string format(LogRecord& record) const override { return tag + Formatter::format(record); }
    std::string tag;
};

TEST_F(ConfigTest, FactoriesAndClassesComeFromTheRegistries) {
    // A formatter entry whose "()" key names a registered factory is built by that factory. The
    // entry's remaining keys reach it as kwargs, so "tag" arrives as "[T] ".
    registerFormatterFactory("tests.TaggingFormatter", [](const Json& kwargs) {
        return std::make_shared<TaggingFormatter>(kwargs.value("tag", "?"));
    });
    Json seen;
    // The handler class receives only the keywords it may take. The assertion below shows that
    // "class" and "formatter" are removed, and that a key that is not an identifier is dropped,
    // which leaves {"capacity": 3}.
    registerHandlerClass("tests.MemoryStreamHandler", [&seen](const Json& kwargs) {
        seen = kwargs;
        return std::make_shared<StreamHandler>(stdout_stream());
    });
    dictConfig(Json::parse(R"j({
        "version": 1, "disable_existing_loggers": false,
        "formatters": {"tagged": {"()": "tests.TaggingFormatter", "tag": "[T] "}},
        "handlers": {"mem": {"class": "tests.MemoryStreamHandler", "formatter": "tagged",
                             "capacity": 3, "not-an-identifier": 1}},
        "loggers": {"cfg.factory": {"handlers": ["mem"], "level": "INFO"}}
    })j"));
    getLogger("cfg.factory")->info("hi");
    // The formatter is attached after the class builds the handler, so the tagged prefix appears
    // even though the class ignored it.
    EXPECT_EQ(out->str(), "[T] hi\n");
    EXPECT_EQ(seen, Json({{"capacity", 3}}));
}

// With "disable_existing_loggers" left out, every existing logger that the configuration does not
// name is disabled. The exception is a descendant of a configured logger, such as cfgd.app.child.
// That logger stays enabled but is reset: its level goes to NOTSET, propagate goes back to true
// and its handlers are removed.
TEST_F(ConfigTest, ExistingLoggersAreDisabledOrResetAndOldHandlersClosed) {
    auto old = getLogger("cfgd.old");
    auto child = getLogger("cfgd.app.child");
    child->setLevel(ERROR);
    child->setPropagate(false);
    auto old_handler = std::make_shared<StreamHandler>(std::make_shared<StringStream>());
    old_handler->set_name("cfgd.previous");
    child->addHandler(old_handler);

    dictConfig({{"version", 1}, {"loggers", {{"cfgd.app", {{"level", "INFO"}}}}}});
    EXPECT_TRUE(old->disabled());
    EXPECT_FALSE(getLogger("cfgd.app")->disabled());
    EXPECT_FALSE(child->disabled());
    EXPECT_EQ(child->level(), NOTSET);
    EXPECT_TRUE(child->propagate());
    EXPECT_TRUE(child->handlers().empty());
    // Handlers from the earlier configuration are closed and leave the name registry.
    EXPECT_TRUE(old_handler->closed());
    EXPECT_EQ(getHandlerByName("cfgd.previous"), nullptr);

    // A later configuration with "disable_existing_loggers" false enables the disabled logger
    // again.
    dictConfig({{"version", 1}, {"disable_existing_loggers", false}});
    EXPECT_FALSE(old->disabled());
}

TEST_F(ConfigTest, FileHandlerFromConfiguration) {
    // Scratch gives the test a temporary directory, and the log file goes inside it.
    const tevik::testing::Scratch scratch;
    const auto path = scratch / "cfg.log";
    dictConfig(
        {{"version", 1},
         {"disable_existing_loggers", false},
         {"handlers", {{"file", {{"class", "logging.FileHandler"}, {"filename", path.string()}, {"mode", "w"}}}}},
         {"loggers", {{"cfg.file", {{"handlers", {"file"}}, {"level", "DEBUG"}}}}}});
    getLogger("cfg.file")->debug("to file");
    // The handler is closed before the file is read.
    getHandlerByName("file")->close();
    EXPECT_EQ(tevik::testing::read_file(path), "to file\n");
}

TEST_F(ConfigTest, BadConfigurationNamesTheProblem) {
    struct Case {
        const char* config;
        const char* text;
    };
    const Case cases[] = {
        {R"j({})j", "dictionary doesn't specify a version"},
        {R"j({"version": 2})j", "Unsupported version: 2"},
        {R"j({"version": 1, "formatters": {"f": {"format": "no fields"}}})j",
         "Unable to configure formatter 'f': Invalid format 'no fields' for '%' style"},
        {R"j({"version": 1, "formatters": {"f": {"()": "nowhere.Formatter"}}})j",
         "Unable to configure formatter 'f': Cannot resolve 'nowhere.Formatter'"},
        {R"j({"version": 1, "handlers": {"h": {"level": "INFO"}}})j",
         "Unable to configure handler 'h': KeyError: 'class'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.Nope"}}})j",
         "Unable to configure handler 'h': Cannot resolve 'logging.Nope'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.NullHandler", "level": "LOUD"}}})j",
         "Unable to configure handler 'h': Unknown level: 'LOUD'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.StreamHandler", "bogus": 1}}})j",
         "Unable to configure handler 'h': TypeError: StreamHandler.__init__() got an unexpected keyword argument "
         "'bogus'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.StreamHandler", "stream": "ext://sys.nothing"}}})j",
         "Unable to configure handler 'h': Cannot resolve 'sys.nothing'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.NullHandler", "formatter": "f"}}})j",
         "Unable to configure handler 'h': Unable to set formatter 'f'"},
        {R"j({"version": 1, "handlers": {"h": {"class": "logging.FileHandler"}}})j",
         "Unable to configure handler 'h': TypeError: FileHandler.__init__() missing 1 required positional argument: "
         "'filename'"},
        {R"j({"version": 1, "loggers": {"cfg.bad": {"handlers": ["nope"]}}})j",
         "Unable to configure logger 'cfg.bad': Unable to add handler 'nope'"},
        {R"j({"version": 1, "root": {"filters": ["nope"]}})j",
         "Unable to configure root logger: Unable to add filter 'nope'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_FAILS_WITH(dictConfig(Json::parse(c.config)), py::ValueError, c.text);
    }
}

} // namespace
} // namespace tevik::logging
