#pragma once
// The failure kinds that callers tell apart. They mirror the exception classes
// the readers, the archive and the server distinguish; each carries its text.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tevik::py {

// Base of every failure the system raises on purpose.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what) : std::runtime_error(what) {}
    // The kind's name, as shown in log lines ("KeyError: 'name'").
    virtual const char* kind() const noexcept { return "Exception"; }
};

#define TEVIK_PY_ERROR(Name, Base)                                   \
    class Name : public Base {                                       \
    public:                                                          \
        explicit Name(const std::string& what) : Base(what) {}       \
        const char* kind() const noexcept override { return #Name; } \
    }

TEVIK_PY_ERROR(KeyError, Exception);        // a required key is missing
TEVIK_PY_ERROR(TypeError, Exception);       // a value of the wrong kind
TEVIK_PY_ERROR(ValueError, Exception);      // a conversion failed
TEVIK_PY_ERROR(IndexError, Exception);      // an index out of range
TEVIK_PY_ERROR(OverflowError, Exception);   // a number too large for its target
TEVIK_PY_ERROR(AssertionError, Exception);  // an invariant the data broke
TEVIK_PY_ERROR(OSError, Exception);         // a file-system or socket failure
TEVIK_PY_ERROR(FileNotFoundError, OSError); // the path does not exist

#undef TEVIK_PY_ERROR

// "KeyError: 'x'"-style text of any exception, for log lines.
std::string describe(const std::exception& error);

// The text of a caught failure: describe()'s, or with failure_text only its what(); "unknown
// failure" for one that is no std::exception.
std::string describe(std::exception_ptr failure);
std::string failure_text(std::exception_ptr failure);

// The text of an OSError: "[Errno 2] No such file or directory: 'x'", the file
// name shown as repr() of a str; without the ": ..." part when there is none
// (an empty name is still a name: "...: ''").
std::string os_error_text(int err, std::optional<std::string_view> filename = std::nullopt);

// The same with a message of the caller's own ("[Errno -2] Name or service not
// known"), for failures that are not errno values.
std::string os_error_text(int number, std::string_view message, std::optional<std::string_view> filename);

// Throws the OSError for `err`: FileNotFoundError for ENOENT, OSError otherwise.
[[noreturn]] void raise_os_error(int err, std::optional<std::string_view> filename = std::nullopt);

} // namespace tevik::py
