/*
 * Turns caught failures and errno values into log-line text and raises the matching OSError kind.
 * describe prefixes the system's own exceptions with their kind's name; the exception_ptr
 * overloads rethrow to reach the caught object. raise_os_error throws the "[Errno n] message:
 * 'name'" text that os_error_text builds.
 */
#include "tevik/py/errors.hpp"

#include <cerrno>
#include <cstring>

#include "tevik/py/value.hpp"

namespace tevik::py {

std::string describe(const std::exception& error) {
    // The cast picks out the system's own failures, whose kind() names the subclass, such as
    // "KeyError"; any other std::exception reads as plain "Exception".
    if (auto* own = dynamic_cast<const Exception*>(&error)) return std::string(own->kind()) + ": " + own->what();
    return std::string("Exception: ") + error.what();
}

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return "unknown failure";
    }
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string os_error_text(int err, std::optional<std::string_view> filename) {
    return os_error_text(err, std::strerror(err), filename);
}

std::string os_error_text(int number, std::string_view message, std::optional<std::string_view> filename) {
    std::string text = "[Errno " + std::to_string(number) + "] ";
    text += message;
    if (filename) text += ": " + repr_text(*filename);
    return text;
}

void raise_os_error(int err, std::optional<std::string_view> filename) {
    // FileNotFoundError derives from OSError, so a handler catching OSError still catches it.
    if (err == ENOENT) throw FileNotFoundError(os_error_text(err, filename));
    throw OSError(os_error_text(err, filename));
}

} // namespace tevik::py
