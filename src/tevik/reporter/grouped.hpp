#pragma once
// Numbers in the texts of the reporter's failures and refusals, with thousands separators:
// grouped(268435456) == "268,435,456", grouped(999) == "999". The reporter's own: its .cpp
// files include this header, its public headers do not.
#include <cstdint>
#include <string>

namespace tevik::reporter::detail {

inline std::string grouped(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

} // namespace tevik::reporter::detail
