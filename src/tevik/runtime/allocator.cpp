/*
 * Sets mallopt thresholds for two policies on how much freed memory stays mapped, and trims every
 * heap's free memory with malloc_trim, directly or from a loop task through the pool.
 */
#include "tevik/runtime/allocator.hpp"

#include <malloc.h>

#include "tevik/runtime/pool.hpp"

namespace tevik::runtime {

void keep_freed_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
}

void keep_little_freed_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::mallopt(M_TOP_PAD, 1 << 20);
}

void release_freed_memory() { ::malloc_trim(0); }

Task<void> give_back_freed_memory() {
    auto job = [] { release_freed_memory(); };
    co_await run_blocking(std::move(job));
}

} // namespace tevik::runtime
