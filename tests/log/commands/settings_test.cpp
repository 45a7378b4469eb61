/*
 * Checks that the settings accessors follow the environment, including the fallbacks when
 * variables are empty or unset, and that LOGGING holds a version-1 config with an entry for the
 * commands logger.
 */
#include "tevik/log/commands/settings.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace settings = tevik::log::commands::settings;

using tevik::testing::ScopedEnv;

TEST(Settings, ArchiveRootsFollowTheEnvironment) {
    {
        ScopedEnv venv("VIRTUAL_ENV", "/opt/venv");
        ScopedEnv archives("TEVIK_ARCHIVES_DIR", "/data/archives");
        EXPECT_EQ(settings::VENV_PATH(), "/opt/venv");
        EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/data/archives");
    }
    ScopedEnv home("HOME", "/home/tester");
    // With VIRTUAL_ENV empty and TEVIK_ARCHIVES_DIR unset, the archive root falls back to HOME
    // plus ".tevik", here "/home/tester/.tevik".
    ScopedEnv venv("VIRTUAL_ENV", "");
    ScopedEnv archives("TEVIK_ARCHIVES_DIR", std::nullopt);
    // Only non-emptiness is checked, so any fallback venv path passes.
    EXPECT_FALSE(settings::VENV_PATH().empty());
    EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/home/tester/.tevik");
}

TEST(Settings, LoggingHasTheCommandsLoggerEntry) {
    const auto& config = settings::LOGGING();
    ASSERT_TRUE(config.at("loggers").at("tevik.log.commands").is_object());
    EXPECT_EQ(config.at("version"), 1);
}
