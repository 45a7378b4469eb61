#pragma once
// An environment variable set (or unset) for one scope, put back as it was when the scope ends.
//
//   ScopedEnv home("HOME", scratch.path);
//   ScopedEnv no_config("TEVIK_CONFIG", std::nullopt);
//   ScopedEnv kept("TZ"); // left as it is: the test may set it, it is put back
#include <cstdlib>
#include <optional>
#include <string>

namespace tevik::testing {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) { set(value); }
    explicit ScopedEnv(std::string name) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

} // namespace tevik::testing
