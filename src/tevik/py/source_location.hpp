#pragma once

// The place of a call, for log records and warnings.

#include <source_location>

namespace tevik::py {

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
// libstdc++ 12 builds std::source_location on a builtin that clang 14 lacks (the fuzz build uses
// clang), so there the place comes from the older builtins, which name the function without its
// signature; g++ keeps std::source_location.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        return {file, line, function};
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#else
using SourceLocation = std::source_location;
#endif

} // namespace tevik::py
