/*
 * Checks how errno values and caught failures become Python-style text. An OS error reads "[Errno
 * N] message: name", with the name quoted as repr would quote it, and the error number picks the
 * exception kind. A caught failure of any type turns into text with or without its kind.
 */
#include "tevik/py/errors.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

#include "support/failure.hpp"

namespace tevik::py {
namespace {

TEST(OsErrorText, NumberMessageAndFileNameAsRepr) {
    EXPECT_EQ(os_error_text(ENOENT, "x"), "[Errno 2] No such file or directory: 'x'");
    // A name holding a single quote is put in double quotes. An empty name still shows as ''.
    EXPECT_EQ(os_error_text(EACCES, "it's"), "[Errno 13] Permission denied: \"it's\"");
    EXPECT_EQ(os_error_text(ENOENT, ""), "[Errno 2] No such file or directory: ''");
    EXPECT_EQ(os_error_text(EADDRINUSE), "[Errno 98] Address already in use");
    // With no name given, the ": name" tail is left out, and the message passed in replaces the
    // errno text.
    EXPECT_EQ(os_error_text(EAI_NONAME, "Name or service not known", std::nullopt),
              "[Errno -2] Name or service not known");
}

TEST(OsErrorText, RaiseChoosesTheKind) {
    EXPECT_THROW(raise_os_error(ENOENT, "x"), FileNotFoundError);
    EXPECT_FAILS_WITH(raise_os_error(EISDIR, "d"), OSError, "[Errno 21] Is a directory: 'd'");
    // Only ENOENT, among these, maps to FileNotFoundError.
    EXPECT_EQ(testing::failure_kind([] { raise_os_error(EISDIR, "d"); }), "OSError"); // not FileNotFoundError
}

TEST(FailureText, OfACaughtFailureWithAndWithoutItsKind) {
    const struct {
        std::exception_ptr failure;
        std::string described, text;
    } cases[] = {
        {std::make_exception_ptr(KeyError("'id'")), "KeyError: 'id'", "'id'"},
        {std::make_exception_ptr(std::runtime_error("boom")), "Exception: boom", "boom"},
        {std::make_exception_ptr(42), "unknown failure", "unknown failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.failure), c.described);
        EXPECT_EQ(failure_text(c.failure), c.text);
    }
}

} // namespace
} // namespace tevik::py
