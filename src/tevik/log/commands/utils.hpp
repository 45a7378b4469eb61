#pragma once
// Paging of the windows and lists that the HTTP API serves, and the reading of query flags.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tevik/http/request.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::log::commands {

// Page size when neither the query nor the caller names one (the archive list's).
inline constexpr std::int64_t DEFAULT_PAGE_LIMIT = 10;

// An asynchronous reader of one page: called with `offset` and `limit`, gives its map or null.
using PageReader = std::function<runtime::Task<Json>(std::int64_t offset, std::int64_t limit)>;

// The query value `name` as int() reads it, or `fallback` when the query has none. ValueError
// for text that is no integer, OverflowError beyond 64 bits.
std::int64_t query_int(const http::Request& request, std::string_view name, std::int64_t fallback);

// Reads `offset` (default 0) and `limit` (default `default_limit`, else DEFAULT_PAGE_LIMIT) from the
// request's query, calls `reader` with them and returns what it returns, unchanged.
// ValueError for a value that is no integer text, a negative offset or a limit below 1
// (a limit of 0 would mean "everything" to the file windows); OverflowError beyond 64 bits.
runtime::Task<Json> paginate(const http::Request& request, PageReader reader,
                             std::optional<std::int64_t> default_limit = std::nullopt);

// A query flag: "1", "true", "t", "yes", "y" and "on" in any case, blanks around allowed.
// Anything else, and an absent flag, is false.
bool is_true(const std::optional<std::string>& value);

} // namespace tevik::log::commands
