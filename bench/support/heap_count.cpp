/*
 * Replaces the global operator new and delete with malloc-backed versions that count heap use.
 * Each allocation adds the block's malloc_usable_size to heap_now and raises heap_peak if the new
 * total is higher, and each release subtracts the same size. HeapPeak records heap_now as its base
 * and resets heap_peak to it, so grown() reports the highest total reached since then, minus that
 * base.
 */
#include "support/heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted(std::size_t size) {
    // A zero-byte request still gets a real one-byte block, so it returns a distinct non-null
    // pointer that delete can size.
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = heap_now += malloc_usable_size(p);
    std::size_t peak = heap_peak.load(std::memory_order_relaxed);
    // The compare-exchange loop only ever raises the peak: a failed exchange reloads peak, and the
    // loop ends once another thread has stored a value at least as high.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {}
    return p;
}

void uncounted(void* p) noexcept {
    if (p == nullptr) return;
    heap_now -= malloc_usable_size(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace bench {

HeapPeak::HeapPeak() : base_(heap_now.load()) { heap_peak = base_; }

double HeapPeak::grown() const { return static_cast<double>(heap_peak.load() - base_); }

} // namespace bench
