#pragma once
// Replaces the process's stdout and stderr streams with in-memory ones for one test.
#include <gtest/gtest.h>

#include <memory>

#include "tevik/logging/logging.hpp"

namespace tevik::logging::testing {

class CapturedStreams : public ::testing::Test {
protected:
    void SetUp() override {
        set_stdout_stream(out);
        set_stderr_stream(err);
    }
    void TearDown() override {
        set_stdout_stream(nullptr);
        set_stderr_stream(nullptr);
        raiseExceptions = true;
    }

    std::shared_ptr<StringStream> out = std::make_shared<StringStream>();
    std::shared_ptr<StringStream> err = std::make_shared<StringStream>();
};

} // namespace tevik::logging::testing
