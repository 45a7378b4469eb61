#include "tevik/log/commands/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace settings = tevik::log::commands::settings;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(Settings, ArchiveRootsFollowTheEnvironment) {
    {
        ScopedEnv venv("VIRTUAL_ENV", "/opt/venv");
        ScopedEnv archives("TEVIK_ARCHIVES_DIR", "/data/archives");
        EXPECT_EQ(settings::VENV_PATH(), "/opt/venv");
        EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/data/archives");
    }
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv venv("VIRTUAL_ENV", "");
    ScopedEnv archives("TEVIK_ARCHIVES_DIR", nullptr);
    EXPECT_FALSE(settings::VENV_PATH().empty());
    EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/home/tester/.tevik");
}

TEST(Settings, LoggingHasTheCommandsLoggerEntry) {
    const auto& config = settings::LOGGING();
    ASSERT_TRUE(config.at("loggers").at("tevik.log.commands").is_object());
    EXPECT_EQ(config.at("version"), 1);
}
