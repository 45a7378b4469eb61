/*
 * Turns raw query text into checked numbers and flags for the HTTP API: query_int reads one
 * integer, paginate uses it twice to get an offset and limit and only then calls the page reader,
 * and is_true reads a yes/no flag.
 */
#include "tevik/log/commands/utils.hpp"

#include <array>
#include <utility>

#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log::commands {

std::int64_t query_int(const http::Request& request, std::string_view name, std::int64_t fallback) {
    const auto text = request.query(name);
    return text ? py::int_from_text(*text) : fallback;
}

runtime::Task<Json> paginate(const http::Request& request, PageReader reader,
                             std::optional<std::int64_t> default_limit) {
    const std::int64_t offset = query_int(request, "offset", 0);
    // A caller's default_limit of nullopt falls back to DEFAULT_PAGE_LIMIT, so a query without
    // "limit" reads pages of 10.
    const std::int64_t limit = query_int(request, "limit", default_limit.value_or(DEFAULT_PAGE_LIMIT));
    if (offset < 0) throw py::ValueError("offset must be greater or equal to 0");
    if (limit <= 0) throw py::ValueError("limit must be greater than 0");
    // Both checks come before the call, so the reader never sees a negative offset or a limit
    // below 1.
    co_return co_await reader(offset, limit);
}

bool is_true(const std::optional<std::string>& value) {
    static constexpr std::array<std::string_view, 6> truths{"1", "true", "t", "yes", "y", "on"};
    if (!value) return false;
    // Blanks are stripped and case is dropped before the compare, so " YES " becomes "yes" and
    // counts as true.
    const std::string flag = py::lower(py::strip(*value));
    for (const auto truth : truths)
        if (flag == truth) return true;
    return false;
}

} // namespace tevik::log::commands
