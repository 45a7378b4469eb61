#pragma once
// The allocator's policy for a long-running service.
#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

// Keeps the memory that a request frees for the next request instead of handing it back to
// the system: a large result is parsed, written out and freed again and again, and every
// fresh page costs a fault. Blocks up to 64 MiB come from the heap, and up to 256 MiB of freed
// heap stays mapped. Call once, before serving.
void keep_freed_memory();

// Hands the free memory of every heap back to the system, for after a large piece of work
// whose memory will not be asked for again soon: each worker thread allocates from a heap of
// its own, which keeps what that thread freed for it alone, so that large work landing on
// one worker after another would hold its peak once for each of them. Takes a while with
// much memory free: call it on the pool.
void release_freed_memory();
// release_freed_memory on the worker pool, for a task of the loop.
Task<void> give_back_freed_memory();

} // namespace tevik::runtime
