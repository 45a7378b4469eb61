// The stop signals of a program's start: caught, taken at the next stop point, and a wait for
// a peer left behind at once.
#include "tevik/os/stopsignals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tevik/py/errors.hpp"

namespace tevik::os {
namespace {

bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

TEST(StartStopSignals, ASignalCaughtIsTakenAtTheNextStopPointAndForgottenWithTheCatch) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        struct sigaction before {};
        ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
        {
            const StartStopSignals catching;
            EXPECT_NO_THROW(stop_point());
            ASSERT_GE(stop_descriptor(), 0);
            EXPECT_FALSE(readable(stop_descriptor()));
            ASSERT_EQ(::raise(signal), 0); // handled before raise returns: the process goes on
            EXPECT_EQ(caught_stop_signal(), signal);
            EXPECT_TRUE(readable(stop_descriptor()));
            try {
                stop_point();
                ADD_FAILURE() << "no Stopped";
            } catch (const Stopped& stop) {
                EXPECT_EQ(stop.signal(), signal);
                EXPECT_EQ(stop.exit_status(), 128 + signal);
            }
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
        EXPECT_EQ(caught_stop_signal(), 0);
        EXPECT_EQ(stop_descriptor(), -1);
        // Forgotten: the next start is not ended by it.
        const StartStopSignals next;
        EXPECT_NO_THROW(stop_point());
        EXPECT_FALSE(readable(stop_descriptor()));
    }
}

TEST(Abandonable, GivesTheWorksValueOrFailureAndRunsItInPlaceWithoutTheCatch) {
    const auto here = std::this_thread::get_id();
    EXPECT_EQ(abandonable([here] { return std::this_thread::get_id() == here; }), true);
    const StartStopSignals catching;
    EXPECT_EQ(abandonable([] { return std::string("value"); }), "value");
    EXPECT_THROW(abandonable([]() -> int { throw py::OSError("the look-up failed"); }), py::OSError);
}

// The work waits for a peer that does not answer (a gate the test opens only afterwards): a
// stop signal that comes meanwhile, on any thread, ends the wait, and the work ends on its own.
TEST(Abandonable, AStopSignalLeavesTheWorkBehindAtOnce) {
    const StartStopSignals catching;
    auto started = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::thread signaller([begun = started->get_future()]() mutable {
        begun.wait();
        ::kill(::getpid(), SIGTERM);
    });
    try {
        abandonable([started, opened = gate->get_future().share(), ended] {
            started->set_value();
            opened.wait();
            ended->set_value();
            return 1;
        });
        ADD_FAILURE() << "no Stopped";
    } catch (const Stopped& stop) {
        EXPECT_EQ(stop.signal(), SIGTERM);
    }
    signaller.join();
    gate->set_value();
    ended->get_future().wait();
    // A stop signal caught before it begins: the work does not run.
    bool ran = false;
    EXPECT_THROW(abandonable([&ran] { return ran = true; }), Stopped);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tevik::os
