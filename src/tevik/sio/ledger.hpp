#pragma once
// The bytes a server holds for all its clients together, each piece of data once however many
// queues and reservations hold it: a broadcast is one text in memory whatever the number of
// clients it goes to, and so it counts.
//
//   ledger.hold(text.get(), text->size());   // a queue takes the text
//   ledger.adds(text.get(), text->size());   // 0: another holder adds nothing
//   ledger.release(text.get(), text->size());
#include <cstddef>
#include <unordered_map>

namespace tevik::sio::engine {

class Ledger {
public:
    // What holding `size` bytes of `data` once more would add to bytes(): nothing while `data`
    // is held already. Null data stands for bytes of their own, never shared.
    std::size_t adds(const void* data, std::size_t size) const;
    void hold(const void* data, std::size_t size);
    // Ends one hold of hold(data, size).
    void release(const void* data, std::size_t size);
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
    std::unordered_map<const void*, std::size_t> holders_; // data -> its holds
};

} // namespace tevik::sio::engine
