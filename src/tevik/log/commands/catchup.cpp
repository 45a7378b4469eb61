#include "tevik/log/commands/catchup.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {

logging::Logger& catchup_logger() {
    static const auto logger = logging::getLogger("tevik.log.commands.catchup");
    return *logger;
}

sio::Message section_message(const std::string& nsp, const Json& record) {
    return sio::Message(nsp, "liveview", [&record](std::string& json) {
        // Room for a usual record at once: grown piece by piece, its text was allocated seven
        // times for every section event.
        json.reserve(json.size() + 1024);
        json += R"({"cmd":"section","data":)";
        append_json(json, record);
        json += '}';
    });
}

sio::Message testsuite_reply(const std::string& nsp, const Json& sections) {
    return sio::Message(nsp, "liveview", [&sections](std::string& json) {
        json += R"({"cmd":"get_testsuite","data":{"event":"get_testsuite","sections":)";
        append_json(json, sections);
        json += "}}";
    });
}

// --- SectionsBehind ---------------------------------------------------------------------

bool SectionsBehind::add(std::size_t serial) {
    const std::size_t word = serial / 64;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (serial % 64);
    if (words_[word] & bit) return false;
    words_[word] |= bit;
    if (count_++ == 0 || word < first_word_) first_word_ = word;
    return true;
}

bool SectionsBehind::contains(std::size_t serial) const noexcept {
    const std::size_t word = serial / 64;
    return word < words_.size() && (words_[word] >> (serial % 64)) & 1;
}

std::optional<std::size_t> SectionsBehind::first() {
    if (count_ == 0) return std::nullopt;
    while (words_[first_word_] == 0) ++first_word_;
    return first_word_ * 64 + static_cast<std::size_t>(std::countr_zero(words_[first_word_]));
}

bool SectionsBehind::take(std::size_t serial) noexcept {
    if (!contains(serial)) return false;
    words_[serial / 64] &= ~(std::uint64_t{1} << (serial % 64));
    --count_;
    return true;
}

// --- MissedSections ---------------------------------------------------------------------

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
    while (auto serial = behind.first()) {
        // Up to the highest ancestor the client missed too; bounded, as a malformed suite's
        // parents may go round.
        for (std::size_t climbed = 0; climbed < behind.size(); ++climbed) {
            const auto parent = kept.parent_of(*serial);
            if (!parent || !behind.contains(*parent) || *parent == *serial) break;
            serial = parent;
        }
        behind.take(*serial);
        const Json* record = kept.record_of(*serial);
        Entry& entry = entries_[*serial];
        std::optional<sio::Message> message;
        if (record != nullptr) {
            // Made anew only when the record changed since, or no broadcast made it.
            if (!entry.message || entry.stamp != kept.stamp_of(*serial)) {
                entry.message = encode(*record);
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
    while (const auto serial = behind.first()) {
        behind.take(*serial);
        taken(*serial);
    }
}

void MissedSections::forget_through(SectionsBehind& behind, const parser::KeptTestSuite& kept, std::uint64_t version) {
    std::vector<std::size_t> unchanged;
    behind.each([&](std::size_t serial) {
        if (kept.stamp_of(serial) <= version) unchanged.push_back(serial);
    });
    for (const auto serial : unchanged) {
        behind.take(serial);
        taken(serial);
    }
}

std::size_t MissedSections::unchanged_since(const SectionsBehind& behind, const parser::KeptTestSuite& kept,
                                            std::uint64_t version) {
    std::size_t count = 0;
    behind.each([&](std::size_t serial) { count += kept.stamp_of(serial) <= version; });
    return count;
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

// --- KeptSuiteReply ---------------------------------------------------------------------

runtime::Task<KeptSuiteReply::Encoded> KeptSuiteReply::current() {
    const auto turn = co_await turn_.lock();
    const auto version = kept_->version();
    if (!last_ || last_->version != version) {
        auto job = [nsp = nsp_, sections = kept_->sections()] { return testsuite_reply(nsp, *sections); };
        sio::Message encoded = co_await runtime::run_blocking(std::move(job));
        last_.emplace(Encoded{version, std::move(encoded)});
    }
    co_return *last_;
}

void KeptSuiteReply::drop_stale() noexcept {
    if (last_ && (kept_->version() - last_->version) * SUITE_CATCH_UP_DIVISOR >= kept_->size()) last_.reset();
}

// --- Broadcast ------------------------------------------------------------------------

struct Broadcast::Client {
    // The sections it had no room for (their messages in missed_), and whether catch_up runs
    // to send them.
    SectionsBehind behind;
    bool catching_up = false;
    // "terminate" is to follow what it missed.
    std::optional<Json> terminate;
    // "terminate" has been queued for it.
    bool told_end = false;
    bool gone = false;
    // The kept suite's version when the newest record it was sent was made: a suite older
    // than that would take it back.
    std::uint64_t seen = 0;
};

Broadcast::Broadcast(sio::Server& sio, std::string nsp, std::shared_ptr<parser::KeptTestSuite> kept,
                     std::shared_ptr<KeptSuiteReply> suite)
    : sio_(sio), nsp_(nsp), kept_(std::move(kept)), suite_(std::move(suite)), missed_(std::move(nsp)) {}

void Broadcast::joined(const std::string& sid) {
    // A client that left before this ran must not be kept: nothing would forget it.
    if (!sio_.connected(sid, nsp_)) return;
    clients_.try_emplace(sid, std::make_shared<Client>());
    catchup_logger().debug("%s joined: %d clients", sid, clients_.size());
}

void Broadcast::left(const std::string& sid) {
    const auto found = clients_.find(sid);
    if (found == clients_.end()) return;
    found->second->gone = true;
    missed_.forget(found->second->behind);
    clients_.erase(found);
    catchup_logger().debug("%s left: %d clients, %d sections missed kept", sid, clients_.size(), missed_.size());
}

runtime::Task<void> Broadcast::section(const Json& record, bool taken) {
    suite_->drop_stale();
    if (clients_.empty()) co_return; // nothing is encoded for nobody
    const sio::Message message = missed_.encode(record);
    const auto serial = kept_->serial_of(record);
    // The message serves the clients that miss it only when it is of the record kept.
    const auto missed = [&](const std::string& sid, const std::shared_ptr<Client>& client) {
        if (serial) missed_.miss(client->behind, *serial, taken ? &message : nullptr, kept_->stamp_of(*serial));
        fall_behind(sid, client);
    };
    std::vector<std::string> offered;
    for (const auto& [sid, client] : clients_) {
        // One behind gets its sections in order once it has room: this one joins them.
        if (client->catching_up) {
            missed(sid, client);
        } else {
            offered.push_back(sid);
        }
    }
    const auto version = kept_->version();
    const auto no_room = co_await sio_.offer(message, offered);
    for (const auto& sid : offered) {
        const auto client = clients_.find(sid);
        if (client == clients_.end()) continue;
        if (std::find(no_room.begin(), no_room.end(), sid) != no_room.end()) {
            missed(sid, client->second);
        } else {
            client->second->seen = std::max(client->second->seen, version);
        }
    }
}

runtime::Task<void> Broadcast::terminate(Json payload) {
    terminated_ = payload;
    // Queued at once for the clients that have room and are not behind; the others have it
    // after what they missed.
    std::vector<std::string> offered;
    for (const auto& [sid, client] : clients_) {
        client->told_end = true;
        if (client->catching_up) {
            client->terminate = payload;
        } else {
            offered.push_back(sid);
        }
    }
    sio::Message message(nsp_, "terminate", sio::args(std::move(payload)));
    for (const auto& sid : co_await sio_.offer(std::move(message), std::move(offered))) {
        if (const auto found = clients_.find(sid); found != clients_.end()) {
            found->second->terminate = terminated_;
            fall_behind(sid, found->second);
        }
    }
}

runtime::Task<void> Broadcast::greeted(const std::string& sid) {
    if (!terminated_) co_return;
    const auto found = clients_.find(sid);
    if (found == clients_.end() || found->second->told_end) co_return;
    found->second->told_end = true;
    co_await sio_.emit("terminate", *terminated_, sid, nsp_);
}

void Broadcast::fall_behind(const std::string& sid, const std::shared_ptr<Client>& client) {
    if (client->catching_up || (client->behind.empty() && !client->terminate)) return;
    client->catching_up = true;
    catchup_logger().debug("%s is behind: %d sections missed", sid, client->behind.size());
    runtime::spawn(catch_up(sid, client));
}

bool Broadcast::much(std::size_t count) const {
    return kept_->has_snapshot() && count > 0 && count * SUITE_CATCH_UP_DIVISOR >= kept_->size();
}

runtime::Task<void> Broadcast::send_suite(const std::string& sid, const std::shared_ptr<Client>& client) {
    // Shared with the other clients behind when it holds what this one has, and enough of what
    // it missed; the sections that changed since are sent after it.
    const auto& last = suite_->last();
    std::optional<KeptSuiteReply::Encoded> suite;
    if (last && last->version >= client->seen &&
        much(MissedSections::unchanged_since(client->behind, *kept_, last->version)))
        suite = last;
    if (!suite) {
        const auto reply = suite_; // the channel may go while it encodes
        suite = co_await reply->current();
        if (client->gone) co_return;
    }
    missed_.forget_through(client->behind, *kept_, suite->version);
    client->seen = std::max(client->seen, suite->version);
    co_await sio_.emit(std::move(suite->message), sid);
}

runtime::Task<void> Broadcast::catch_up(std::string sid, std::shared_ptr<Client> client) {
    // However it ends, a later miss starts it again.
    struct Done {
        Client& client;
        ~Done() { client.catching_up = false; }
    } done{*client};
    // The client's state first: once it has left, the channel and this may be gone too.
    while (!client->gone) {
        if (much(client->behind.size())) {
            co_await send_suite(sid, client);
        } else if (auto message = missed_.next(client->behind, *kept_)) {
            client->seen = std::max(client->seen, kept_->version());
            co_await sio_.emit(std::move(*message), sid);
        } else if (client->terminate) {
            Json payload = std::move(*client->terminate);
            client->terminate.reset();
            co_await sio_.emit("terminate", std::move(payload), sid, nsp_);
        } else {
            break;
        }
    }
}

} // namespace tevik::log::commands
