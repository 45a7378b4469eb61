// The server's options: the ping interval and time-out that a test may shorten through the
// environment.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::sio {
namespace {

using std::chrono::milliseconds;

// Only a value with two positive whole numbers joined by a comma changes the pings, and then both
// at once. A missing, partial, zero, negative, exponent or oversized value leaves both at the
// engine defaults.
TEST(Options, PingsFromTheEnvironmentWhenBothAreGiven) {
    const engine::Options defaults;
    struct Case {
        std::optional<std::string> value;
        milliseconds interval, timeout;
    };
    const Case cases[] = {
        {std::nullopt, defaults.ping_interval, defaults.ping_timeout},
        {"200,300", milliseconds(200), milliseconds(300)},
        {"200", defaults.ping_interval, defaults.ping_timeout},
        {"200,", defaults.ping_interval, defaults.ping_timeout},
        {"0,300", defaults.ping_interval, defaults.ping_timeout},
        {"-5,300", defaults.ping_interval, defaults.ping_timeout},
        {"2e2,300", defaults.ping_interval, defaults.ping_timeout},
        {"99999999999,300", defaults.ping_interval, defaults.ping_timeout},
    };
    for (const auto& c : cases) {
        // The trace names the value under test, with "(unset)" for a missing variable, so a
        // failure shows its case.
        SCOPED_TRACE(c.value.value_or("(unset)"));
        testing::ScopedEnv ping("TEVIK_SIO_PING_MS", c.value);
        const Options options = Options::from_environment();
        EXPECT_EQ(options.engine.ping_interval, c.interval);
        EXPECT_EQ(options.engine.ping_timeout, c.timeout);
        // The path stays at its default whatever the ping variable holds.
        EXPECT_EQ(options.path, "/socket.io/");
    }
}

} // namespace
} // namespace tevik::sio
