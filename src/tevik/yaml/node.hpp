#pragma once
// The value tree a YAML (or JSON) document loads into: Python's plain data types, with
// maps that keep insertion order and compare keys as Python's dict does.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tevik/py/datetime.hpp"
#include "tevik/py/json.hpp"

namespace tevik::yaml {

// Trees from load() and from_json() never nest deeper than this many collections, so code
// that walks them recursively (copies, destruction, to_json) stays within the stack.
inline constexpr std::size_t max_depth = 512;

enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, Date, DateTime, List, Map };

class Node;
struct Entry;
using List = std::vector<Node>;

// A dict: entries in insertion order. Keys are scalars; 1, 1.0 and true are one key, and so
// are two aware date-times at the same instant. Large maps carry a hash index.
class Map {
public:
    Map();
    Map(const Map& other);
    Map(Map&& other) noexcept;
    Map& operator=(const Map& other);
    Map& operator=(Map&& other) noexcept;
    ~Map();

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const Entry* begin() const noexcept;
    const Entry* end() const noexcept;

    // The value under a text key, or nullptr.
    const Node* find(std::string_view key) const;
    Node* find(std::string_view key);
    // The value under any key, compared as Python compares dict keys.
    const Node* find_key(const Node& key) const;
    // As find(), but a missing key raises py::KeyError with Python's text ("'name'").
    const Node& at(std::string_view key) const;

    // d[key] = value: an existing equal key keeps its place and its own key object and takes
    // the new value. A list or map key raises py::TypeError (unhashable).
    void set(Node key, Node value);
    // Room for `n` entries, so that filling the map does not keep regrowing it.
    void reserve(std::size_t n);
    // Moves the entries out, leaving the map empty.
    std::vector<Entry> release() &&;

private:
    struct Index;
    std::size_t locate(const Node& key, std::size_t hash) const;
    std::size_t locate(std::string_view key, std::size_t hash) const;
    // The position of the entry whose key `matches`, `hash` being that key's hash; npos if none.
    template <class Matches>
    std::size_t find_position(std::size_t hash, Matches matches) const;
    void index_add(std::size_t position, std::size_t hash);
    void rebuild_index();

    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;
};

class Node {
public:
    Node() noexcept = default;
    Node(std::nullptr_t) noexcept {}
    Node(bool value) noexcept : value_(value) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Node(T value)
    noexcept : value_(static_cast<std::int64_t>(value)) {}
    Node(double value) noexcept : value_(value) {}
    Node(std::string value) noexcept : value_(std::move(value)) {}
    Node(std::string_view value) : value_(std::string(value)) {}
    Node(const char* value) : value_(std::string(value)) {}
    Node(py::Date value) noexcept : value_(value) {}
    Node(py::DateTime value) noexcept : value_(value) {}
    Node(List value) noexcept : value_(std::move(value)) {}
    Node(Map value) noexcept : value_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    // Python's type name: "NoneType", "bool", "int", "float", "str", "date", "datetime",
    // "list", "dict".
    const char* type_name() const noexcept;

    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_str() const noexcept { return kind() == Kind::Str; }
    bool is_date() const noexcept { return kind() == Kind::Date; }
    bool is_datetime() const noexcept { return kind() == Kind::DateTime; }
    bool is_list() const noexcept { return kind() == Kind::List; }
    bool is_map() const noexcept { return kind() == Kind::Map; }

    // Accessors of the exact kind; any other kind raises py::TypeError (a bool is not an int).
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_float() const;
    const std::string& as_str() const;
    const py::Date& as_date() const;
    const py::DateTime& as_datetime() const;
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();

    // Map look-ups by text key; on a node that is not a map they raise py::TypeError.
    const Node* find(std::string_view key) const;
    const Node& at(std::string_view key) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, py::Date, py::DateTime, List, Map> value_;
};

struct Entry {
    Node key;
    Node value;
};

static_assert(std::is_nothrow_move_constructible_v<Node>, "containers of nodes must move, not copy");

// bool(value): null, false, 0, 0.0, "", [] and {} are false; everything else (dates, NaN) is true.
bool truthy(const Node& value);

// a + b and a - b of two numbers as Python computes them: a bool counts as an int and a float
// operand makes the result a float. An int result beyond 64 bits raises py::OverflowError;
// any other operand raises py::TypeError ("unsupported operand type(s) for +: 'int' and 'str'").
Node add(const Node& a, const Node& b);
Node subtract(const Node& a, const Node& b);

// JSON form: dates and date-times as ISO text, keys as Python's JSON writer turns them into
// text (1 -> "1", true -> "true", null -> "null", 1.5 -> "1.5"); NaN and infinities stay
// doubles (the dumper writes null).
Json to_json(const Node& node);
// The tree of a JSON value. Nesting beyond max_depth raises py::ValueError; an unsigned
// integer beyond int64 raises py::OverflowError.
Node from_json(const Json& value);

} // namespace tevik::yaml
