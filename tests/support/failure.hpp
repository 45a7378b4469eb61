#pragma once
// Expecting a failure of one kind with one text.
//
//   EXPECT_FAILS_WITH(reader.parse(), py::KeyError, "'summary'");
//   EXPECT_THAT(failure<py::OSError>([&] { open(path); }), HasSubstr(path));
//   EXPECT_EQ(failure_kind([&] { parse(bad); }), "TypeError");
//   EXPECT_EQ(failure_description([&] { parse(bad); }), "KeyError: 'id'");
//   if (const auto error = caught<yaml::Error>([&] { load(text); })) {
//       EXPECT_EQ(error->line, 2u);
//   }
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "tevik/py/errors.hpp"

namespace tevik::testing {

// The failure of kind E (or a kind derived from it, sliced to E) that `action` ends with, for
// looking at its fields. Another failure, or none, is a test failure and gives none.
template <class E, class F>
std::optional<E> caught(F&& action) {
    try {
        action();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another failure: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

// The text of the failure caught<E> catches; "" when there is none.
template <class E, class F>
std::string failure(F&& action) {
    const std::optional<E> error = caught<E>(std::forward<F>(action));
    return error ? error->what() : std::string();
}

// The kind of the failure that `action` ends with, as log lines name it ("KeyError"); "" when
// it ends normally, "foreign failure: <text>" for a failure that is not one of the system's own.
template <class F>
std::string failure_kind(F&& action) {
    try {
        action();
    } catch (const py::Exception& error) {
        return error.kind();
    } catch (const std::exception& error) {
        return std::string("foreign failure: ") + error.what();
    }
    return {};
}

// "KeyError: 'id'": the kind and text of the failure `action` ends with (py::describe); "" when it
// ends normally.
template <class F>
std::string failure_description(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return py::describe(error);
    }
    return {};
}

} // namespace tevik::testing

// Expects `statement` to fail with the kind `Kind` (or one derived from it) and exactly `text`.
#define EXPECT_FAILS_WITH(statement, Kind, text) \
    EXPECT_EQ(::tevik::testing::failure<Kind>([&] { (void)(statement); }), text) << #statement
