#pragma once
// How many descriptors this process holds, and its soft limit on them.
//
//   const std::size_t held = os::open_descriptors();
//   const std::size_t limit = os::raise_descriptor_limit(held + wanted); // within the hard limit
//   if (limit < held + wanted) ... // make do with fewer
#include <cstddef>

namespace tevik::os {

// The descriptors this process holds open now: the entries of /proc/self/fd (Linux). OSError
// when they cannot be listed.
std::size_t open_descriptors();

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to `wanted` where the hard limit
// allows; never lowers it. Returns the soft limit in force afterwards, SIZE_MAX for none.
// OSError when the limit cannot be read.
std::size_t raise_descriptor_limit(std::size_t wanted);

} // namespace tevik::os
