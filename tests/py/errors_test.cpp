#include "tevik/py/errors.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "support/failure.hpp"

namespace tevik::py {
namespace {

TEST(OsErrorText, NumberMessageAndFileNameAsRepr) {
    EXPECT_EQ(os_error_text(ENOENT, "x"), "[Errno 2] No such file or directory: 'x'");
    EXPECT_EQ(os_error_text(EACCES, "it's"), "[Errno 13] Permission denied: \"it's\"");
    EXPECT_EQ(os_error_text(ENOENT, ""), "[Errno 2] No such file or directory: ''");
    EXPECT_EQ(os_error_text(EADDRINUSE), "[Errno 98] Address already in use");
    EXPECT_EQ(os_error_text(EAI_NONAME, "Name or service not known", std::nullopt),
              "[Errno -2] Name or service not known");
}

TEST(OsErrorText, RaiseChoosesTheKind) {
    EXPECT_THROW(raise_os_error(ENOENT, "x"), FileNotFoundError);
    EXPECT_FAILS_WITH(raise_os_error(EISDIR, "d"), OSError, "[Errno 21] Is a directory: 'd'");
    EXPECT_EQ(testing::failure_kind([] { raise_os_error(EISDIR, "d"); }), "OSError"); // not FileNotFoundError
}

} // namespace
} // namespace tevik::py
