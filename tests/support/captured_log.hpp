#pragma once
// The messages one logger passes while this lives, readable and awaited from any thread.
//
//   CapturedLog log("tevik.http");         // the logger at DEBUG until this goes
//   ASSERT_TRUE(log.wait_for("GET /a"));    // a message holding the text, within hang_bound
//   EXPECT_EQ(log.count_starting("Exception encountered"), 1u);
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.hpp"
#include "tevik/logging/handler.hpp"
#include "tevik/logging/logger.hpp"

namespace tevik::testing {

class CapturedLog {
    struct Collect : logging::Handler {
        void emit(logging::LogRecord& record) override {
            const std::lock_guard lock(mutex);
            messages.push_back(record.getMessage());
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> messages;
    };

public:
    // Sets the logger `name` to DEBUG; its level is put back when this goes.
    explicit CapturedLog(const std::string& name) : logger_(logging::getLogger(name)), old_level_(logger_->level()) {
        logger_->setLevel(logging::DEBUG);
        logger_->addHandler(collect_);
    }
    ~CapturedLog() {
        logger_->removeHandler(collect_);
        logger_->setLevel(old_level_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> messages() const {
        const std::lock_guard lock(collect_->mutex);
        return collect_->messages;
    }
    void clear() {
        const std::lock_guard lock(collect_->mutex);
        collect_->messages.clear();
    }
    std::size_t count_starting(std::string_view prefix) const {
        const auto all = messages();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
    }
    // Waits (at most hang_bound) for a message holding `text`.
    bool wait_for(std::string_view text) const {
        std::unique_lock lock(collect_->mutex);
        return collect_->changed.wait_for(lock, hang_bound, [&] {
            const auto& all = collect_->messages;
            return std::any_of(all.begin(), all.end(),
                               [&](const std::string& m) { return m.find(text) != std::string::npos; });
        });
    }

private:
    std::shared_ptr<logging::Logger> logger_;
    int old_level_;
    std::shared_ptr<Collect> collect_ = std::make_shared<Collect>();
};

} // namespace tevik::testing
