#pragma once
// The process's warnings channel, on Python's `warnings` model: code issues a warning of a
// category; the filter list picks an action; a warning that is to be shown goes to the
// display hook, or to standard error when no hook is set.
//
//   py::warnings::warn("old call, use run()", py::DeprecationWarning, "tevik.zentar.x");
//   py::warnings::filterwarnings("error", "", py::RuntimeWarning);  // raise them from now on
//
// Everything here is process-wide and guarded by one lock; the display hook runs outside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/py/errors.hpp"
#include "tevik/py/source_location.hpp"

namespace tevik::py {

// A warning category. Categories are compared by identity; a new one names its base:
//   const py::WarningCategory MyWarning{"MyWarning", &py::UserWarning};
class WarningCategory {
public:
    WarningCategory(std::string name, const WarningCategory* base) : name(std::move(name)), base(base) {}
    WarningCategory(const WarningCategory&) = delete;
    WarningCategory& operator=(const WarningCategory&) = delete;

    // issubclass(this, other): the category itself or one of its bases.
    bool is_subclass_of(const WarningCategory& other) const;

    const std::string name;
    const WarningCategory* const base;
};

extern const WarningCategory Warning;
extern const WarningCategory UserWarning;
extern const WarningCategory DeprecationWarning;
extern const WarningCategory PendingDeprecationWarning;
extern const WarningCategory RuntimeWarning;
extern const WarningCategory FutureWarning;
extern const WarningCategory ImportWarning;
extern const WarningCategory ResourceWarning;

// A warning that the action "error" turned into a failure; kind() is the category's name.
class WarningError : public Exception {
public:
    WarningError(const WarningCategory& category, const std::string& message)
        : Exception(message), category(&category) {}
    const char* kind() const noexcept override { return category->name.c_str(); }
    const WarningCategory* category;
};

namespace warnings {

// One entry of the filter list. Patterns are regular expressions matched from the start
// (the message pattern ignoring case); none matches everything, and so does line 0.
// Actions: "always", "ignore", "default" (once per place), "once" (once per text),
// "module" (once per module) and "error" (raise WarningError).
struct Filter {
    std::string action;
    std::optional<std::string> message;
    const WarningCategory* category;
    std::optional<std::string> module;
    std::int64_t lineno = 0;

    friend bool operator==(const Filter&, const Filter&) = default;
};

// The list, first entry deciding. At start: default for DeprecationWarning from "__main__",
// then ignore DeprecationWarning, PendingDeprecationWarning, ImportWarning, ResourceWarning.
// A warning that no entry matches takes the action "default".
std::vector<Filter> filters();
// Replaces the whole list (ValueError for an unknown action or a pattern that does not
// compile); what was shown once may be shown again.
void set_filters(std::vector<Filter> list);
// Adds an entry at the front; an empty pattern is none.
void filterwarnings(const std::string& action, const std::string& message = "",
                    const WarningCategory& category = Warning, const std::string& module = "", std::int64_t lineno = 0);

// The write operation of an open text file; empty is none.
using File = std::function<void(std::string_view text)>;

// showwarning(message, category, filename, lineno, file, line).
using DisplayHook =
    std::function<void(const std::string& message, const WarningCategory& category, const std::string& filename,
                       std::int64_t lineno, const File& file, const std::optional<std::string>& line)>;

// The display hook, none while the channel's own (standard error) is in place.
DisplayHook showwarning();
// Installs a hook; none puts standard error back.
void set_showwarning(DisplayHook hook);
// Named slots on the channel, in which a module keeps a hook that it replaced.
DisplayHook slot(const std::string& name);
void set_slot(const std::string& name, DisplayHook hook);

// "file:line: Category: message\n", then "  source line\n" when there is one.
std::string formatwarning(const std::string& message, const WarningCategory& category, const std::string& filename,
                          std::int64_t lineno, const std::optional<std::string>& line = std::nullopt);

// Issues a warning from `module` (a dotted name; "__main__" for the program's own code), at
// the caller's file and line. Throws WarningError when the action is "error".
void warn(const std::string& message, const WarningCategory& category = UserWarning,
          const std::string& module = "__main__", SourceLocation where = SourceLocation::current());

// The same with an explicit place.
void warn_explicit(const std::string& message, const WarningCategory& category, const std::string& filename,
                   std::int64_t lineno, const std::string& module);

} // namespace warnings
} // namespace tevik::py
