#include "tevik/log/commands/catchup.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace tevik::log::commands {

bool SectionsBehind::add(std::size_t serial) {
    const std::size_t word = serial / 64;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (serial % 64);
    if (words_[word] & bit) return false;
    words_[word] |= bit;
    if (count_++ == 0 || word < first_word_) first_word_ = word;
    return true;
}

std::optional<std::size_t> SectionsBehind::take_first() {
    if (count_ == 0) return std::nullopt;
    while (words_[first_word_] == 0) ++first_word_;
    std::uint64_t& word = words_[first_word_];
    const int bit = std::countr_zero(word);
    word &= word - 1;
    --count_;
    return first_word_ * 64 + static_cast<std::size_t>(bit);
}

void MissedSections::miss(SectionsBehind& behind, std::size_t serial, const sio::Message* current,
                          std::uint64_t stamp) {
    if (!behind.add(serial)) {
        // Missed again: the newer record's message serves it.
        if (const auto found = entries_.find(serial); found != entries_.end() && current) {
            found->second.message = *current;
            found->second.stamp = stamp;
        }
        return;
    }
    Entry& entry = entries_[serial];
    ++entry.clients;
    if (current) {
        entry.message = *current;
        entry.stamp = stamp;
    }
}

std::optional<sio::Message> MissedSections::next(SectionsBehind& behind, const parser::KeptTestSuite& kept) {
    while (const auto serial = behind.take_first()) {
        const Json* record = kept.record_of(*serial);
        Entry& entry = entries_[*serial];
        std::optional<sio::Message> message;
        if (record != nullptr) {
            // Made anew only when the record changed since, or no broadcast made it.
            if (!entry.message || entry.stamp != kept.stamp_of(*serial)) {
                entry.message = encode_(*record);
                entry.stamp = kept.stamp_of(*serial);
            }
            message = entry.message;
        }
        taken(*serial);
        if (message) return message;
    }
    return std::nullopt;
}

void MissedSections::forget(SectionsBehind& behind) {
    while (const auto serial = behind.take_first()) taken(*serial);
}

void MissedSections::taken(std::size_t serial) {
    const auto found = entries_.find(serial);
    if (found == entries_.end()) return;
    if (found->second.clients <= 1) {
        entries_.erase(found);
    } else {
        --found->second.clients;
    }
}

} // namespace tevik::log::commands
