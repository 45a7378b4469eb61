#pragma once
// The allocator's policy for a long-running service.
#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

// Keeps the memory that a request frees for the next request instead of handing it back to
// the system: a large result is parsed, written out and freed again and again, and every
// fresh page costs a fault. Blocks up to 64 MiB come from the heap, and up to 256 MiB of freed
// heap stays mapped. Call once, before serving.
void keep_freed_memory();

// For live mode, whose large pieces of work come again and again for as long as a job runs (a
// listing an interval, a snapshot for each page that asks) and whose viewer runs beside the
// job: memory freed at the top of any heap goes back to the system as it is freed, past 4 MiB,
// so that the heap of each worker that took a large piece of work does not keep its peak for
// good (the C library's own trimming leaves the top of a worker's heap alone). Blocks up to
// 64 MiB still come from the heap. Call once serving has begun: it takes the place of
// keep_freed_memory.
void keep_little_freed_memory();

// Hands the free memory of every heap back to the system, for after a large piece of work
// whose memory will not be asked for again soon: each worker thread allocates from a heap of
// its own, which keeps what that thread freed for it alone, so that large work landing on
// one worker after another would hold its peak once for each of them. Takes a while with
// much memory free: call it on the pool.
void release_freed_memory();
// release_freed_memory on the worker pool, for a task of the loop.
Task<void> give_back_freed_memory();

} // namespace tevik::runtime
