#pragma once
// The parsed command line handed to a subcommand's run(): one value per destination.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::cli {

class Options {
public:
    // Every declared destination is present; an absent option without a default is null.
    void set(std::string_view dest, Json value);

    // The raw value; KeyError for a destination nobody declared (a typo in a subcommand).
    const Json& get(std::string_view dest) const;
    // True when the destination holds a value other than null.
    bool has(std::string_view dest) const;

    // Typed lookups: null gives nullopt (or false); a value of another kind is a TypeError.
    std::optional<std::string> get_str(std::string_view dest) const;
    std::optional<std::int64_t> get_int(std::string_view dest) const;
    bool get_bool(std::string_view dest) const;

    // Destinations and values in declaration order.
    const Json& values() const { return values_; }

private:
    Json values_ = Json::object();
};

} // namespace tevik::cli
