#pragma once
// The heap a benchmark's process uses, counted at every allocation by the operator new and
// delete that heap_count.cpp replaces: a benchmark that links it measures the peak of one run.
//
//   const bench::HeapPeak run;       // from what is in use now
//   work();
//   state.counters["peak_heap_MB"] = run.grown() / 1e6;
#include <cstddef>

namespace bench {

// The most heap in use since it was made, above what was in use then. One at a time.
class HeapPeak {
public:
    HeapPeak();
    double grown() const;

private:
    std::size_t base_;
};

} // namespace bench
