/*
 * Counts held bytes once per distinct data pointer by keeping a hold count for each pointer. Only
 * the first hold adds size, and only the last release subtracts it. Null pointers count on every
 * call.
 */
#include "tevik/sio/ledger.hpp"

namespace tevik::sio::engine {

std::size_t Ledger::adds(const void* data, std::size_t size) const {
    return data != nullptr && holders_.contains(data) ? 0 : size;
}

void Ledger::hold(const void* data, std::size_t size) {
    if (data != nullptr && holders_[data]++ > 0) return;
    bytes_ += size;
}

void Ledger::release(const void* data, std::size_t size) {
    if (data != nullptr) {
        const auto found = holders_.find(data);
        if (found == holders_.end()) return;
        if (--found->second > 0) return;
        holders_.erase(found);
    }
    bytes_ -= size;
}

} // namespace tevik::sio::engine
