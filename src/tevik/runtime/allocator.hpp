#pragma once
// The allocator's policy for a long-running service.
namespace tevik::runtime {

// Keeps the memory that a request frees for the next request instead of handing it back to
// the system: a large result is parsed, written out and freed again and again, and every
// fresh page costs a fault. Blocks up to 64 MiB come from the heap, and up to 256 MiB of freed
// heap stays mapped. Call once, before serving.
void keep_freed_memory();

} // namespace tevik::runtime
