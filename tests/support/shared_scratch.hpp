#pragma once
// A scratch directory that a death test's re-executed child shares with the test: the test
// makes it and names it in TEVIK_EXIT_TEST_TMP, which the child inherits and finds again.
//
//   SharedScratch shared;
//   EXPECT_EXIT({ ...; std::exit(0); }, ::testing::ExitedWithCode(0), "...");
//   EXPECT_TRUE(fs::is_empty(shared.place));
#include <cstdlib>
#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/files.hpp"

namespace tevik::testing {

class SharedScratch {
public:
    SharedScratch() {
        if (std::getenv(kName) == nullptr) {
            made_.emplace();
            named_.emplace(kName, made_->path.string());
        }
        place = std::getenv(kName);
    }

    std::string place;

private:
    static constexpr const char* kName = "TEVIK_EXIT_TEST_TMP";
    std::optional<Scratch> made_;
    std::optional<ScopedEnv> named_;
};

} // namespace tevik::testing
