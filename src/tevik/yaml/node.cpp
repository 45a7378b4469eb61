/*
 * Implements Node's checked accessors and a Map that keeps entries in insertion order under Python
 * dict key rules: 1, 1.0 and True are one key, and naive and aware datetimes never match. Up to
 * index_threshold entries a Map is searched linearly. Beyond that, a linear-probing index over
 * entry positions is built and kept at most half full. Free functions give Python-style truthiness
 * and + and - over numbers. They also convert between Node and Json, where dates become ISO text
 * and non-text keys become text.
 */
#include "tevik/yaml/node.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::yaml {

namespace {

// Below this size a linear scan beats hashing.
constexpr std::size_t index_threshold = 8;
// Returned by the lookups when no entry matches.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Folds value into seed with a constant and shifts of seed, so the same date or time fields in a
// different order give a different hash.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Slots come from the low bits of a hash, and std::hash of an integer can be the identity.
// Multiplying by an odd constant keeps consecutive ints from landing in consecutive slots.
std::size_t hash_int(std::int64_t value) { return std::hash<std::int64_t>{}(value)*0x9e3779b97f4a7c15ULL; }

std::size_t hash_text(std::string_view value) { return std::hash<std::string_view>{}(value); }

// A float equal to an int64 gives that int; Python equates 1.0 with 1 (and with True).
bool float_as_int(double value, std::int64_t& out) {
    // Fails on NaN, on values outside [-2^63, 2^63) and on fractions: 3.0 gives 3, 3.5 and 1e19
    // fail, and -0.0 gives 0.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Bools count as 0 and 1, so True and 1 compare and hash alike.
bool int_like(const Node& node, std::int64_t& out) {
    if (node.is_bool()) {
        out = node.as_bool() ? 1 : 0;
        return true;
    }
    if (node.is_int()) {
        out = node.as_int();
        return true;
    }
    return false;
}

// Collections cannot be keys; every scalar kind, dates included, can.
bool hashable(const Node& node) { return !node.is_list() && !node.is_map(); }

// Must agree with keys_equal, since equal keys must hash alike. Bools, ints and integral floats
// therefore all hash the integer, so True, 1 and 1.0 share one hash. Other floats hash their bits.
// Aware datetimes hash py::utc_microseconds, and naive ones hash their fields.
std::size_t hash_key(const Node& key) {
    switch (key.kind()) {
        case Kind::Null:
            // A fixed value, since every null key equals every other.
            return 0x4e6f6e65;
        case Kind::Bool:
            return hash_int(key.as_bool() ? 1 : 0);
        case Kind::Int:
            return hash_int(key.as_int());
        case Kind::Float: {
            std::int64_t as_int = 0;
            if (float_as_int(key.as_float(), as_int)) return hash_int(as_int);
            double value = key.as_float();
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            return std::hash<std::uint64_t>{}(bits);
        }
        case Kind::Str:
            return hash_text(key.as_str());
        case Kind::Date: {
            const auto& d = key.as_date();
            return mix(mix(mix(1, d.year), d.month), d.day);
        }
        case Kind::DateTime: {
            const auto& t = key.as_datetime();
            if (t.utcoffset) return mix(2, static_cast<std::size_t>(py::utc_microseconds(t)));
            std::size_t h = 3;
            for (int field : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond})
                h = mix(h, static_cast<std::size_t>(field));
            return h;
        }
        case Kind::List:
        case Kind::Map:
            break;
    }
    // Not reached for map keys, since set() and find_key() refuse collections first.
    return 0;
}

// Numbers are compared first, across kinds. Ints and bools compare by value and floats by ==. An
// int matches a float only when the float is integral, so 2 matches 2.0 but not 2.5. A NaN key
// equals nothing, itself included, so each set() with NaN adds an entry. Other kinds must match
// exactly.
bool keys_equal(const Node& a, const Node& b) {
    std::int64_t ia = 0, ib = 0;
    bool a_int = int_like(a, ia), b_int = int_like(b, ib);
    if (a_int && b_int) return ia == ib;
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    if (a_int && b.is_float()) return float_as_int(b.as_float(), ib) && ia == ib;
    if (a.is_float() && b_int) return float_as_int(a.as_float(), ia) && ia == ib;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null:
            return true;
        case Kind::Str:
            return a.as_str() == b.as_str();
        case Kind::Date:
            return a.as_date() == b.as_date();
        case Kind::DateTime: {
            const auto& x = a.as_datetime();
            const auto& y = b.as_datetime();
            if (x.utcoffset.has_value() != y.utcoffset.has_value())
                return false; // naive and aware values are never equal
            if (x.utcoffset) return py::utc_microseconds(x) == py::utc_microseconds(y);
            return x == y;
        }
        default:
            return false;
    }
}

// Python-style TypeError naming the wanted and actual type, e.g. "expected int, got str".
[[noreturn]] void wrong_kind(const Node& node, const char* wanted) {
    throw py::TypeError(std::string("expected ") + wanted + ", got " + node.type_name());
}

} // namespace

// Open addressing over entry positions; hashes are kept so growth never rehashes keys.
struct Map::Index {
    // The table size is a power of two, so hash & mask gives the starting slot.
    std::vector<std::uint32_t> slots; // position + 1, 0 when free
    // Parallel to entries_: hashes[i] belongs to entries_[i] and is compared before the key during
    // probes.
    std::vector<std::size_t> hashes;  // per entry
};

Map::Map() = default;
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

// Copies the index as well, since it is owned by unique_ptr and its positions stay valid for the
// copied entries.
Map::Map(const Map& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

// Copies first and then moves in, so a failing copy leaves *this unchanged.
Map& Map::operator=(const Map& other) {
    if (this != &other) {
        Map copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::size_t Map::size() const noexcept { return entries_.size(); }
bool Map::empty() const noexcept { return entries_.empty(); }
const Entry* Map::begin() const noexcept { return entries_.data(); }
const Entry* Map::end() const noexcept { return entries_.data() + entries_.size(); }

// Without an index the hash is ignored and entries are scanned in order, so callers pass 0. With
// one, probing walks slots from hash & mask until a free slot. The table is never more than half
// full, so a free slot is always reached.
template <class Matches>
std::size_t Map::find_position(std::size_t hash, Matches matches) const {
    if (!index_) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (matches(entries_[i].key)) return i;
        return npos;
    }
    std::size_t mask = index_->slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        std::uint32_t stored = index_->slots[slot];
        if (stored == 0) return npos;
        std::size_t position = stored - 1;
        if (index_->hashes[position] == hash && matches(entries_[position].key)) return position;
    }
}

// General lookup through keys_equal, so 1.0 finds an entry keyed 1.
std::size_t Map::locate(const Node& key, std::size_t hash) const {
    return find_position(hash, [&](const Node& candidate) { return keys_equal(candidate, key); });
}

// Text lookup that matches only Str keys. hash_text gives the same value hash_key gives a Str
// node, so the probe sequence is the same.
std::size_t Map::locate(std::string_view key, std::size_t hash) const {
    return find_position(hash, [&](const Node& candidate) { return candidate.is_str() && candidate.as_str() == key; });
}

// Called after the entry is pushed, so entries_.size() already counts it. Past half full the table
// is rebuilt: with 64 slots the 33rd entry makes 66 > 64, and capacity grows to 256.
void Map::index_add(std::size_t position, std::size_t hash) {
    index_->hashes.push_back(hash);
    if ((entries_.size()) * 2 > index_->slots.size()) {
        rebuild_index();
        return;
    }
    std::size_t mask = index_->slots.size() - 1;
    std::size_t slot = hash & mask;
    while (index_->slots[slot] != 0) slot = (slot + 1) & mask;
    index_->slots[slot] = static_cast<std::uint32_t>(position + 1);
}

// Creates the index on first use, hashing every key once; later calls reuse the stored hashes.
// Capacity is the smallest power of two from 16 with four slots per entry, so 9 entries give 64.
// Every position is reinserted by linear probing.
void Map::rebuild_index() {
    if (!index_) {
        index_ = std::make_unique<Index>();
        index_->hashes.reserve(entries_.size());
        for (const auto& entry : entries_) index_->hashes.push_back(hash_key(entry.key));
    }
    std::size_t capacity = 16;
    while (capacity < entries_.size() * 4) capacity *= 2;
    index_->slots.assign(capacity, 0);
    std::size_t mask = capacity - 1;
    for (std::size_t position = 0; position < entries_.size(); ++position) {
        std::size_t slot = index_->hashes[position] & mask;
        while (index_->slots[slot] != 0) slot = (slot + 1) & mask;
        index_->slots[slot] = static_cast<std::uint32_t>(position + 1);
    }
}

// Hashes only when an index exists, since the linear scan ignores the hash.
const Node* Map::find(std::string_view key) const {
    std::size_t position = locate(key, index_ ? hash_text(key) : 0);
    return position == npos ? nullptr : &entries_[position].value;
}

Node* Map::find(std::string_view key) { return const_cast<Node*>(static_cast<const Map&>(*this).find(key)); }

// Collections give nullptr, since no entry can have one as its key; set() throws for them instead.
const Node* Map::find_key(const Node& key) const {
    if (!hashable(key)) return nullptr;
    std::size_t position = locate(key, index_ ? hash_key(key) : 0);
    return position == npos ? nullptr : &entries_[position].value;
}

const Node& Map::at(std::string_view key) const {
    if (const Node* value = find(key)) return *value;
    throw py::KeyError(py::repr_text(key));
}

// A key equal to an existing one replaces only the value, and the stored key and its position
// stay. So set(1.0, x) after set(1, y) keeps key 1 with value x. A new key is appended and
// indexed, and the 9th entry triggers the first index build.
void Map::set(Node key, Node value) {
    if (!hashable(key)) throw py::TypeError(std::string("unhashable type: '") + key.type_name() + "'");
    std::size_t hash = index_ ? hash_key(key) : 0;
    std::size_t position = locate(key, hash);
    if (position != npos) {
        entries_[position].value = std::move(value);
        return;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    if (index_)
        index_add(entries_.size() - 1, hash);
    else if (entries_.size() > index_threshold)
        rebuild_index();
}

// Reserves entries only; the index grows on its own in set().
void Map::reserve(std::size_t n) { entries_.reserve(n); }

// Leaves the map empty and unindexed. The loader's end() uses this to move merged entries out.
std::vector<Entry> Map::release() && {
    index_.reset();
    std::vector<Entry> out;
    out.swap(entries_);
    return out;
}

// Indexed by the variant alternative, so names must stay in the order of value_'s alternatives.
const char* Node::type_name() const noexcept {
    static constexpr const char* names[] = {"NoneType", "bool",     "int",  "float", "str",
                                            "date",     "datetime", "list", "dict"};
    return names[value_.index()];
}

bool Node::as_bool() const {
    if (!is_bool()) wrong_kind(*this, "bool");
    return std::get<bool>(value_);
}

std::int64_t Node::as_int() const {
    if (!is_int()) wrong_kind(*this, "int");
    return std::get<std::int64_t>(value_);
}

double Node::as_float() const {
    if (!is_float()) wrong_kind(*this, "float");
    return std::get<double>(value_);
}

const std::string& Node::as_str() const {
    if (!is_str()) wrong_kind(*this, "str");
    return std::get<std::string>(value_);
}

const py::Date& Node::as_date() const {
    if (!is_date()) wrong_kind(*this, "date");
    return std::get<py::Date>(value_);
}

const py::DateTime& Node::as_datetime() const {
    if (!is_datetime()) wrong_kind(*this, "datetime");
    return std::get<py::DateTime>(value_);
}

const List& Node::as_list() const {
    if (!is_list()) wrong_kind(*this, "list");
    return std::get<List>(value_);
}

// Shares the const version's kind check; *this is not const here, so the result may be modified.
List& Node::as_list() { return const_cast<List&>(std::as_const(*this).as_list()); }

const Map& Node::as_map() const {
    if (!is_map()) wrong_kind(*this, "dict");
    return std::get<Map>(value_);
}

Map& Node::as_map() { return const_cast<Map&>(std::as_const(*this).as_map()); }

// A non-map raises the TypeError text Python gives for calling get on such an object.
const Node* Node::find(std::string_view key) const {
    if (!is_map()) throw py::TypeError(std::string("'") + type_name() + "' object has no attribute 'get'");
    return std::get<Map>(value_).find(key);
}

// The errors copy Python's wording for indexing a list or str with text, and for indexing any
// other kind.
const Node& Node::at(std::string_view key) const {
    switch (kind()) {
        case Kind::Map:
            return std::get<Map>(value_).at(key);
        case Kind::List:
            throw py::TypeError("list indices must be integers or slices, not str");
        case Kind::Str:
            throw py::TypeError("string indices must be integers");
        default:
            throw py::TypeError(std::string("'") + type_name() + "' object is not subscriptable");
    }
}

namespace {

// json.dumps turns non-text keys into text this way.
std::string key_text(const Node& key) {
    // Floats follow json.dumps: NaN and the infinities get their spelled names, and others go
    // through float_repr. Dates use isoformat. Collection keys throw.
    switch (key.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return key.as_bool() ? "true" : "false";
        case Kind::Int:
            return std::to_string(key.as_int());
        case Kind::Float: {
            double value = key.as_float();
            if (std::isnan(value)) return "NaN";
            if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
            return py::float_repr(value);
        }
        case Kind::Str:
            return key.as_str();
        case Kind::Date:
            return py::isoformat(key.as_date());
        case Kind::DateTime:
            return py::isoformat(key.as_datetime());
        case Kind::List:
        case Kind::Map:
            break;
    }
    throw py::TypeError(std::string("keys must be str, int, float, bool or None, not ") + key.type_name());
}

// depth counts containers above value. The check comes after the scalar cases, so only arrays and
// objects are limited: at depth max_depth a number is accepted but an array fails.
Node from_json_at(const Json& value, std::size_t depth) {
    switch (value.type()) {
        case Json::value_t::null:
        // A discarded value also reads as null.
        case Json::value_t::discarded:
            return Node();
        case Json::value_t::boolean:
            return Node(value.get<bool>());
        case Json::value_t::number_integer:
            return Node(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            // Unsigned values above the int64 maximum do not fit a Node int; 2^63 raises
            // OverflowError.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw py::OverflowError("integer beyond 64 bits: " + std::to_string(number));
            return Node(static_cast<std::int64_t>(number));
        }
        case Json::value_t::number_float:
            return Node(value.get<double>());
        case Json::value_t::string:
            return Node(value.get<std::string>());
        case Json::value_t::array:
        case Json::value_t::object:
            break;
        case Json::value_t::binary:
            throw py::TypeError("binary values have no document form");
    }
    if (depth >= max_depth)
        throw py::ValueError("JSON document nested deeper than " + std::to_string(max_depth) + " levels");
    if (value.is_array()) {
        List items;
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(from_json_at(item, depth + 1));
        return Node(std::move(items));
    }
    Map map;
    // Objects go through Map::set, so entries keep Json's iteration order and each value is
    // converted one level deeper.
    for (const auto& [key, item] : value.items()) map.set(Node(key), from_json_at(item, depth + 1));
    return Node(std::move(map));
}

} // namespace

// Python truthiness: null, zero, empty text and empty collections are false, and dates and
// datetimes are always true.
bool truthy(const Node& value) {
    switch (value.kind()) {
        case Kind::Null:
            return false;
        case Kind::Bool:
            return value.as_bool();
        case Kind::Int:
            return value.as_int() != 0;
        case Kind::Float:
            return value.as_float() != 0.0;
        case Kind::Str:
            return !value.as_str().empty();
        case Kind::List:
            return !value.as_list().empty();
        case Kind::Map:
            return !value.as_map().empty();
        case Kind::Date:
        case Kind::DateTime:
            break;
    }
    return true;
}

namespace {

// The operands of a + or -: both as ints, or (when either is a float) both as floats.
struct Operands {
    bool is_float;
    std::int64_t a, b;
    double x, y;
};

// Both sides must be bool, int or float, and bools act as 0 and 1. Any float promotes both sides,
// so True + 2.5 is computed as 1.0 + 2.5 while True + 2 stays integral.
Operands operands(const Node& a, const Node& b, const char* op) {
    auto number = [](const Node& v) { return v.is_bool() || v.is_int() || v.is_float(); };
    if (!number(a) || !number(b))
        throw py::TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                            b.type_name() + "'");
    auto as_int = [](const Node& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); };
    auto as_float = [&](const Node& v) { return v.is_float() ? v.as_float() : static_cast<double>(as_int(v)); };
    if (a.is_float() || b.is_float()) return Operands{true, 0, 0, as_float(a), as_float(b)};
    return Operands{false, as_int(a), as_int(b), 0.0, 0.0};
}

} // namespace

// Ints go through py::checked_add, and floats add directly, so a float sum can reach infinity.
Node add(const Node& a, const Node& b) {
    auto o = operands(a, b, "+");
    if (o.is_float) return Node(o.x + o.y);
    return Node(py::checked_add(o.a, o.b));
}

Node subtract(const Node& a, const Node& b) {
    auto o = operands(a, b, "-");
    if (o.is_float) return Node(o.x - o.y);
    return Node(py::checked_sub(o.a, o.b));
}

// Dates and datetimes become ISO text. Map keys go through key_text, and when two keys give the
// same text, such as 1 and "1", only the later value remains.
Json to_json(const Node& node) {
    switch (node.kind()) {
        case Kind::Null:
            return Json();
        case Kind::Bool:
            return Json(node.as_bool());
        case Kind::Int:
            return Json(node.as_int());
        case Kind::Float:
            return Json(node.as_float());
        case Kind::Str:
            return Json(node.as_str());
        case Kind::Date:
            return Json(py::isoformat(node.as_date()));
        case Kind::DateTime:
            return Json(py::isoformat(node.as_datetime()));
        case Kind::List: {
            Json out = Json::array();
            for (const auto& item : node.as_list()) out.push_back(to_json(item));
            return out;
        }
        case Kind::Map: {
            Json out = Json::object();
            for (const auto& entry : node.as_map()) out[key_text(entry.key)] = to_json(entry.value);
            return out;
        }
    }
    return Json();
}

// The top-level value sits at depth 0.
Node from_json(const Json& value) { return from_json_at(value, 0); }

} // namespace tevik::yaml
