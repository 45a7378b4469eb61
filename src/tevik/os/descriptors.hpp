#pragma once
// How many descriptors this process holds, and its soft limit on them.
//
//   const std::size_t held = os::open_descriptors().value_or(0); // none known: the limit alone
//   const std::size_t limit = os::raise_descriptor_limit(held + wanted); // within the hard limit
//   if (limit < held + wanted) ... // make do with fewer
#include <cstddef>
#include <optional>

namespace tevik::os {

// The descriptors this process holds open now: the entries of /proc/self/fd (Linux). None
// when they cannot be listed (no /proc mounted, or no descriptor left to list them with).
std::optional<std::size_t> open_descriptors() noexcept;

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to `wanted` where the hard limit
// allows; never lowers it. Returns the soft limit in force afterwards, SIZE_MAX for none.
// OSError when the limit cannot be read.
std::size_t raise_descriptor_limit(std::size_t wanted);

} // namespace tevik::os
