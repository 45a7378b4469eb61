#include "tevik/log/commands/catchup.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/log/commands/liveshare.hpp"

namespace tevik::log::commands {
namespace {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
using runtime::Task;

} // namespace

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

// --- SectionsBatch ----------------------------------------------------------------------

// What a batch's text holds before its records.
constexpr std::string_view kBatchHead = R"({"cmd":"sections","data":[)";

SectionsBatch::SectionsBatch(std::string nsp, std::uint64_t ack, std::size_t room)
    : writer_(std::move(nsp), "liveview", ack) {
    writer_.json().reserve(writer_.json().size() + kBatchHead.size() + room + 2);
    writer_.json() += kBatchHead;
}

void SectionsBatch::add(const Json& record) {
    if (count_++ > 0) writer_.json() += ',';
    append_json(writer_.json(), record);
}

std::size_t SectionsBatch::bytes() const noexcept { return writer_.written() - kBatchHead.size(); }

sio::Message SectionsBatch::close() && {
    writer_.json() += "]}";
    return std::move(writer_).close();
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

std::optional<std::size_t> SectionsBehind::take_next(const parser::KeptTestSuite& kept) {
    auto serial = first();
    if (!serial) return std::nullopt;
    // Up to the highest ancestor noted too; bounded, as a malformed suite's parents may go round.
    for (std::size_t climbed = 0; climbed < count_; ++climbed) {
        const auto parent = kept.parent_of(*serial);
        if (!parent || !contains(*parent) || *parent == *serial) break;
        serial = parent;
    }
    take(*serial);
    return serial;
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
    while (const auto serial = behind.take_next(kept)) {
        const auto record = kept.record_of(*serial);
        Entry& entry = entries_[*serial];
        std::optional<sio::Message> message;
        if (record) {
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

void MissedSections::taken(std::size_t serial) {
    const auto found = entries_.find(serial);
    if (found == entries_.end()) return;
    if (found->second.clients <= 1) {
        entries_.erase(found);
    } else {
        --found->second.clients;
    }
}

// --- Broadcast ------------------------------------------------------------------------

struct Broadcast::Client {
    explicit Client(Takes takes) : takes(takes), acks(runtime::io(), boost::asio::steady_timer::time_point::max()) {}

    const Takes takes;
    // The sections it missed (for a client of sections, their messages in missed_), and
    // whether catch_up runs to send them.
    SectionsBehind behind;
    bool catching_up = false;
    // Messages, then "terminate", to follow what it missed.
    std::vector<Json> words;
    std::optional<Json> terminate;
    // "terminate" has been queued for it.
    bool told_end = false;
    bool gone = false;
    // A client of batches: the ids and bytes of those sent and not acknowledged yet, oldest
    // first, and their sum.
    std::deque<std::pair<std::uint64_t, std::size_t>> unacked;
    std::size_t unacked_bytes = 0;
    // Cancelled as acknowledgements come, or the client leaves, while catch_up waits for them.
    boost::asio::steady_timer acks;
    // The kept suite's version when its catching up last ended: a record of the next shared
    // batch that did not change since was in what it caught up with.
    std::optional<std::uint64_t> rejoined;
};

Broadcast::Broadcast(sio::Server& sio, std::string nsp, std::shared_ptr<parser::KeptTestSuite> kept,
                     std::chrono::milliseconds batch_delay)
    : sio_(sio), nsp_(nsp), kept_(std::move(kept)), batch_delay_(batch_delay), missed_(std::move(nsp)) {}

Broadcast::~Broadcast() { *alive_ = false; }

void Broadcast::joined(const std::string& sid, Takes takes) {
    // A client that left before this ran must not be kept: nothing would forget it.
    if (!sio_.connected(sid, nsp_)) return;
    clients_.try_emplace(sid, std::make_shared<Client>(takes));
    catchup_logger().debug("%s joined: %d clients", sid, clients_.size());
}

void Broadcast::left(const std::string& sid) {
    const auto found = clients_.find(sid);
    if (found == clients_.end()) return;
    const auto client = found->second;
    client->gone = true;
    client->acks.cancel();
    const bool behind = !client->behind.empty();
    if (client->takes == Takes::sections) missed_.forget(client->behind);
    client->behind = {};
    clients_.erase(found);
    catchup_logger().debug("%s left: %d clients, %d sections missed kept", sid, clients_.size(), missed_.size());
    // What a client far behind missed may have been much: the memory goes back.
    if (behind) runtime::spawn(give_back_freed_memory());
}

Task<void> Broadcast::section(parser::Record record, bool taken) {
    if (clients_.empty()) co_return; // nothing is encoded for nobody
    const auto serial = kept_->serial_of(*record);
    std::vector<std::string> offered;
    bool batches = false;
    for (const auto& [sid, client] : clients_) {
        if (client->takes == Takes::batches) {
            // One behind has it in its next batch of what it missed; the others in the shared one.
            if (!client->catching_up) {
                batches = true;
            } else if (serial && taken) {
                client->behind.add(*serial);
            }
        } else if (client->catching_up) {
            // One behind gets its sections in order once it has room: this one joins them.
            if (serial) missed_.miss(client->behind, *serial, nullptr, kept_->stamp_of(*serial));
        } else {
            offered.push_back(sid);
        }
    }
    if (batches) {
        ++pending_.events;
        if (!serial) {
            pending_.errors.push_back(record);
        } else if (taken) {
            if (*serial >= pending_.listed.size()) pending_.listed.resize(*serial + 1, 0);
            if (!std::exchange(pending_.listed[*serial], 1)) pending_.serials.push_back(*serial);
        }
    }
    if (!offered.empty()) {
        const sio::Message message = missed_.encode(*record);
        const auto no_room = co_await sio_.offer(message, offered);
        for (const auto& sid : no_room) {
            const auto client = clients_.find(sid);
            if (client == clients_.end()) continue;
            // The message serves the clients that miss it only when it is of the record kept.
            if (serial)
                missed_.miss(client->second->behind, *serial, taken ? &message : nullptr, kept_->stamp_of(*serial));
            fall_behind(sid, client->second);
        }
    }
    if (pending_.events >= BATCH_EVENTS) {
        co_await flush();
    } else if (!pending_.empty() && !flush_due_) {
        flush_due_ = true;
        runtime::spawn(flush_soon(this, alive_));
    }
}

Task<void> Broadcast::flush_soon(Broadcast* self, std::shared_ptr<bool> alive) {
    co_await runtime::sleep_for(self->batch_delay_);
    if (!*alive) co_return; // the channel went meanwhile
    self->flush_due_ = false;
    co_await self->flush();
}

Task<void> Broadcast::flush() {
    // One at a time: a client has the batches in the order their records came.
    const auto turn = co_await flushing_.lock();
    if (pending_.empty()) co_return;
    Pending batch = std::move(pending_);
    pending_ = {};
    pending_.listed = std::move(batch.listed);
    for (const auto serial : batch.serials) pending_.listed[serial] = 0;

    // The batch in messages of at most BATCH_BYTES of records, each with the serials it holds.
    struct Part {
        sio::Message message;
        std::vector<std::size_t> serials;
    };
    const auto encode = [this](const std::vector<std::size_t>& serials, const std::vector<parser::Record>& errors) {
        std::vector<Part> parts;
        // Begun with its first record: each message made has an id of its own.
        std::optional<SectionsBatch> records;
        std::vector<std::size_t> held;
        std::size_t left = serials.size() + errors.size();
        const auto add = [&](const Json& record) {
            if (!records) records.emplace(nsp_, next_ack_++, room_for(left));
            records->add(record);
        };
        const auto close = [&] {
            record_bytes_ = std::max<std::size_t>(records->bytes() / std::max<std::size_t>(held.size(), 1), 1);
            parts.push_back({std::move(*records).close(), std::move(held)});
            records.reset();
            held = {};
        };
        for (const auto serial : serials) {
            if (const auto record = kept_->record_of(serial)) {
                add(*record);
                held.push_back(serial);
            }
            --left;
            if (records && records->bytes() >= BATCH_BYTES) close();
        }
        for (const auto& error : errors) {
            add(*error);
            --left;
        }
        if (records) close();
        return parts;
    };

    std::vector<std::string> takers;
    for (const auto& [sid, client] : clients_) {
        // One catching up noted these as they came, or as it fell behind: it has them from there.
        if (client->takes != Takes::batches || client->catching_up) continue;
        const auto rejoined = std::exchange(client->rejoined, std::nullopt);
        const auto had = [&](std::size_t serial) { return rejoined && kept_->stamp_of(serial) <= *rejoined; };
        if (client->unacked_bytes > PACE_BYTES || std::any_of(batch.serials.begin(), batch.serials.end(), had)) {
            // Behind, as it has not taken what it was sent; or it caught up with some of these
            // already: what it lacks goes to it alone.
            std::vector<std::size_t> lacks;
            std::copy_if(batch.serials.begin(), batch.serials.end(), std::back_inserter(lacks),
                         [&](std::size_t serial) { return !had(serial); });
            missed(sid, client, lacks);
            continue;
        }
        takers.push_back(sid);
    }
    if (takers.empty()) co_return;
    auto parts = encode(batch.serials, batch.errors);
    for (auto part = parts.begin(); part != parts.end() && !takers.empty(); ++part) {
        const auto size = part->message.size();
        const auto no_room = co_await sio_.offer(part->message, takers);
        std::vector<std::string> took;
        for (const auto& sid : takers) {
            const auto client = clients_.find(sid);
            if (client == clients_.end()) continue;
            if (std::find(no_room.begin(), no_room.end(), sid) != no_room.end()) {
                // This part and those after it are missed: it is sent them as it catches up.
                std::vector<std::size_t> lacks;
                for (auto rest = part; rest != parts.end(); ++rest)
                    lacks.insert(lacks.end(), rest->serials.begin(), rest->serials.end());
                missed(sid, client->second, lacks);
                continue;
            }
            client->second->unacked.emplace_back(part->message.ack(), size);
            client->second->unacked_bytes += size;
            took.push_back(sid);
        }
        takers = std::move(took);
    }
}

void Broadcast::missed(const std::string& sid, const std::shared_ptr<Client>& client,
                       const std::vector<std::size_t>& serials) {
    for (const auto serial : serials) client->behind.add(serial);
    fall_behind(sid, client);
}

void Broadcast::acknowledged(const std::string& sid, std::uint64_t id) {
    const auto found = clients_.find(sid);
    if (found == clients_.end()) return;
    auto& client = *found->second;
    while (!client.unacked.empty() && client.unacked.front().first <= id) {
        client.unacked_bytes -= client.unacked.front().second;
        client.unacked.pop_front();
    }
    if (client.unacked_bytes <= PACE_BYTES) client.acks.cancel();
}

Task<void> Broadcast::terminate(Json payload) {
    // After every record: a page ends on the run as it stands.
    co_await flush();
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

Task<void> Broadcast::after_sections(const std::string& sid, Json message) {
    if (const auto found = clients_.find(sid); found != clients_.end() && found->second->catching_up) {
        found->second->words.push_back(std::move(message));
        co_return;
    }
    co_await sio_.emit("liveview", std::move(message), sid, nsp_);
}

Task<void> Broadcast::greeted(const std::string& sid) {
    if (!terminated_) co_return;
    const auto found = clients_.find(sid);
    if (found == clients_.end() || found->second->told_end) co_return;
    found->second->told_end = true;
    // After what it missed and the words that wait for it, as "terminate" goes to the others.
    if (found->second->catching_up) {
        found->second->terminate = terminated_;
        co_return;
    }
    co_await sio_.emit("terminate", *terminated_, sid, nsp_);
}

void Broadcast::fall_behind(const std::string& sid, const std::shared_ptr<Client>& client) {
    if (client->catching_up || (client->behind.empty() && !client->terminate)) return;
    client->catching_up = true;
    if (client->takes == Takes::batches) {
        // The next shared batch is for the clients that keep up: what waits for it now is sent
        // this one as it catches up, but for what it had from its last catching up.
        const auto rejoined = std::exchange(client->rejoined, std::nullopt);
        for (const auto serial : pending_.serials)
            if (!rejoined || kept_->stamp_of(serial) > *rejoined) client->behind.add(serial);
    }
    catchup_logger().debug("%s is behind: %d sections missed", sid, client->behind.size());
    runtime::spawn(catch_up(sid, client));
}

Task<bool> Broadcast::send_missed_batch(const std::string& sid, const std::shared_ptr<Client>& client) {
    std::optional<SectionsBatch> batch;
    while (!batch || batch->bytes() < BATCH_BYTES) {
        const auto serial = client->behind.take_next(*kept_);
        if (!serial) break;
        const auto record = kept_->record_of(*serial);
        if (!record) continue;
        if (!batch) batch.emplace(nsp_, next_ack_++, room_for(client->behind.size() + 1));
        batch->add(*record);
    }
    if (!batch) co_return false;
    co_await send_batch(sid, client, std::move(*batch).close());
    co_return true;
}

std::size_t Broadcast::room_for(std::size_t records) const {
    // As many as a batch takes, and a record's worth more for the one that crosses its bound.
    return std::min(records * record_bytes_, BATCH_BYTES + record_bytes_);
}

Task<void> Broadcast::send_batch(const std::string& sid, const std::shared_ptr<Client>& client, sio::Message message) {
    // Counted from now: the client may acknowledge it as soon as it is queued.
    const auto size = message.size();
    client->unacked.emplace_back(message.ack(), size);
    client->unacked_bytes += size;
    co_await sio_.emit(std::move(message), sid);
}

Task<void> Broadcast::catch_up(std::string sid, std::shared_ptr<Client> client) {
    // However it ends, a later miss starts it again.
    struct Done {
        Client& client;
        ~Done() { client.catching_up = false; }
    } done{*client};
    // The client's state first: once it has left, the channel and this may be gone too.
    while (!client->gone) {
        if (client->takes == Takes::batches) {
            // As much in flight as a client that keeps up: what it missed meanwhile, each section
            // once as it stands then, a batch whenever it holds no more than the pace.
            while (!client->gone && client->unacked_bytes > PACE_BYTES) {
                client->acks.expires_at(boost::asio::steady_timer::time_point::max());
                co_await client->acks.async_wait(use_tuple);
            }
            if (client->gone) co_return;
            if (co_await send_missed_batch(sid, client)) continue;
        } else if (auto message = missed_.next(client->behind, *kept_)) {
            co_await sio_.emit(std::move(*message), sid);
            continue;
        }
        if (client->gone) co_return;
        if (!client->words.empty()) {
            for (auto& word : std::exchange(client->words, {}))
                co_await sio_.emit("liveview", std::move(word), sid, nsp_);
            continue;
        }
        if (client->terminate) {
            Json payload = std::move(*client->terminate);
            client->terminate.reset();
            co_await sio_.emit("terminate", std::move(payload), sid, nsp_);
            continue;
        }
        break;
    }
    if (!client->gone && client->takes == Takes::batches) client->rejoined = kept_->version();
}

} // namespace tevik::log::commands
