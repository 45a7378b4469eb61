/*
 * Turns YAML text, a file or a piece of a document into a Node tree on libyaml. Parser and Event
 * own the libyaml handles. Builder pulls events in run() and keeps a stack of Frames for the open
 * collections. Each finished scalar or collection is delivered to the frame below it, or becomes
 * the root when the stack is empty. Anchored nodes are kept as snapshots and copied for each
 * alias; those copies are charged against max_alias_nodes, while max_depth bounds nesting. Parser
 * failures become Error with 1-based line and column, and in load_file a failed read becomes an OS
 * error instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"
#include "tevik/yaml/scalar.hpp"
#include "tevik/yaml/slices.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::yaml {

namespace {

// Prefix of the standard tags. scalar() and not_a_scalar_tag compare only the part after it, e.g.
// "int" in "tag:yaml.org,2002:int".
constexpr std::string_view standard_prefix = "tag:yaml.org,2002:";

std::size_t line_of(const yaml_mark_t& mark) { return mark.line + 1; }
std::size_t column_of(const yaml_mark_t& mark) { return mark.column + 1; }

std::string where(const yaml_mark_t& mark) {
    return "line " + std::to_string(line_of(mark)) + ", column " + std::to_string(column_of(mark));
}

// Structural errors end here. The message carries the position as text, and the same numbers go
// into Error's line and column fields.
[[noreturn]] void fail(const std::string& what, const yaml_mark_t& mark) {
    throw Error(what + " (" + where(mark) + ")", line_of(mark), column_of(mark));
}

// libyaml leaves tags and anchors null when absent. They read as an empty view, which callers test
// with empty().
std::string_view text_of(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// A scalar that only has a meaning as a mapping key.
enum class Special : std::uint8_t { None, Merge, Value };

// Snapshot of a finished anchored node. An alias copies node and passes on height, count and
// special as the original did, so the depth and alias budgets see the expanded tree.
struct Anchor {
    Node node;
    std::size_t height = 0; // collection levels, 0 for a scalar
    std::size_t count = 0;  // nodes, itself included
    // Kept so that an alias of a merge-key scalar still acts as a merge key.
    Special special = Special::None;
};

// One open sequence or mapping. In a map, have_key alternates as nodes arrive: one node becomes
// the key and the next its value. The value of a key marked as merge goes to merges instead of
// entries.
struct Frame {
    bool is_map = false;
    // Items or entries as they arrive; the node gets a container of the exact size at the end.
    List list;
    std::vector<Entry> entries;
    bool have_key = false;
    bool key_is_merge = false;
    Node key;
    std::vector<Map> merges; // in merge order: later entries win over earlier ones
    std::string anchor;
    // height counts levels down to the deepest collection, 1 when only scalars are inside. count
    // starts at 1 for the collection itself and grows by each child's count in deliver().
    std::size_t height = 1;
    std::size_t count = 1;
    // Start of the collection, reused in errors about it and as the position of its node when
    // delivered.
    yaml_mark_t mark{};
};

// Owns a yaml_parser_t for one load. It is not copyable, so yaml_parser_delete runs once. A failed
// initialize is reported as bad_alloc.
class Parser {
public:
    Parser() {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_;
};

// Owns the current libyaml event. live_ records whether event_ holds data from a successful parse,
// so clear() and the destructor delete only such events.
class Event {
public:
    Event() = default;
    ~Event() { clear(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void clear() {
        if (live_) yaml_event_delete(&event_);
        live_ = false;
    }
    // False when the parser failed.
    bool next(yaml_parser_t* parser) {
        // The previous event is released before the parser writes the next one into the same
        // struct.
        clear();
        if (!yaml_parser_parse(parser, &event_)) return false;
        live_ = true;
        return true;
    }
    const yaml_event_t& operator*() const { return event_; }
    const yaml_event_t* operator->() const { return &event_; }

private:
    yaml_event_t event_{};
    bool live_ = false;
};

// Maps a parser error to an exception. Out of memory becomes bad_alloc. A reader error reports a
// byte offset, since it has no line. Any other error gives its context and problem with their
// marks.
[[noreturn]] void fail_parser(const yaml_parser_t& parser) {
    switch (parser.error) {
        case YAML_MEMORY_ERROR:
            throw std::bad_alloc();
        case YAML_READER_ERROR: {
            std::string what = parser.problem ? parser.problem : "cannot read the input";
            // problem_value -1 means there is no offending value; otherwise the value is appended
            // in hex, e.g. 0x80 gives " #x80".
            if (parser.problem_value != -1) {
                char code[16];
                std::snprintf(code, sizeof code, " #x%X", static_cast<unsigned>(parser.problem_value));
                what += code;
            }
            what += " at byte " + std::to_string(parser.problem_offset);
            // Line and column 0 stand for unknown, since reader errors carry only problem_offset.
            throw Error(what, 0, 0);
        }
        default: {
            std::string what;
            // With a context, the message first names where that context began, then states the
            // problem at problem_mark.
            if (parser.context) what = std::string(parser.context) + " (" + where(parser.context_mark) + "): ";
            what += parser.problem ? parser.problem : "malformed YAML";
            fail(what, parser.problem_mark);
        }
    }
}

// Builds the tree from parser events with an explicit stack, so input depth never turns
// into recursion.
class Builder {
public:
    // A whole document: depth 0, with anchors and aliases allowed.
    Builder() = default;
    // For a piece of a document: its collections `depth` deep, with no anchor or alias.
    explicit Builder(std::size_t depth) : depth_(depth), piece_(true) {}

    // Consumes events until stream end and returns the root. An empty stream returns root_
    // untouched, the default Node. A second DOCUMENT_START fails, so only single-document streams
    // load. Only scalar, alias and collection start and end events change state.
    Node run(yaml_parser_t* parser) {
        Event event;
        std::size_t documents = 0;
        for (;;) {
            // On failure the parser's error fields describe the problem; fail_parser never
            // returns.
            if (!event.next(parser)) fail_parser(*parser);
            switch (event->type) {
                case YAML_STREAM_START_EVENT:
                case YAML_DOCUMENT_END_EVENT:
                case YAML_NO_EVENT:
                    break;
                case YAML_STREAM_END_EVENT:
                    return std::move(root_);
                case YAML_DOCUMENT_START_EVENT:
                    if (++documents > 1)
                        fail("expected a single document in the stream, but found another document", event->start_mark);
                    break;
                case YAML_ALIAS_EVENT:
                    alias(text_of(event->data.alias.anchor), event->start_mark);
                    break;
                case YAML_SCALAR_EVENT:
                    scalar(*event);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    start(false, event->data.sequence_start.tag, event->data.sequence_start.anchor, event->start_mark);
                    break;
                case YAML_MAPPING_START_EVENT:
                    start(true, event->data.mapping_start.tag, event->data.mapping_start.anchor, event->start_mark);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    end();
                    break;
            }
        }
    }

private:
    // True when a collection still being built carries this anchor. Such a name is not yet in
    // anchors_, which is filled only when the node ends.
    bool anchor_open(std::string_view name) const {
        return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.anchor == name; });
    }

    // Pieces take no anchors. A name that is already finished or still open is a duplicate, so
    // anchors_ never has to replace an entry.
    void claim_anchor(std::string_view name, const yaml_mark_t& mark) {
        if (piece_) fail("found an anchor in a piece of a document", mark);
        if (anchors_.count(std::string(name)) || anchor_open(name))
            fail("found duplicate anchor " + py::repr_text(name), mark);
    }

    // Written as a subtraction so the sum cannot overflow, since copied_ never exceeds
    // max_alias_nodes. With copied_ 10 below the limit, 20 more nodes fail and 10 pass, which
    // leaves copied_ at the limit.
    void spend(std::size_t nodes, const yaml_mark_t& mark) {
        if (nodes > max_alias_nodes - copied_)
            fail("aliases expand to more than " + std::to_string(max_alias_nodes) + " nodes", mark);
        copied_ += nodes;
    }

    // An alias whose anchor is still open points at its own ancestor and is reported as recursive;
    // an unknown name is undefined. A found alias is checked against max_depth using its height,
    // charged its count, and delivered as a copy of the snapshot.
    void alias(std::string_view name, const yaml_mark_t& mark) {
        if (piece_) fail("found an alias in a piece of a document", mark);
        auto found = anchors_.find(std::string(name));
        if (found == anchors_.end()) {
            if (anchor_open(name)) fail("found recursive alias " + py::repr_text(name), mark);
            fail("found undefined alias " + py::repr_text(name), mark);
        }
        const Anchor& anchor = found->second;
        // frames_.size() is the depth the copy starts at and its height adds the levels it brings:
        // 3 open frames and a height 2 anchor reach 5. depth_ plays no part, since pieces refuse
        // aliases.
        if (frames_.size() + anchor.height > max_depth)
            fail("document nested deeper than " + std::to_string(max_depth) + " levels", mark);
        spend(anchor.count, mark);
        deliver(Node(anchor.node), anchor.height, anchor.count, anchor.special, mark);
    }

    // Always throws. found names the kind of node that carried the tag, so a standard tag on the
    // wrong kind reads as a mismatch: "tag:yaml.org,2002:map" on a sequence gives "expected a
    // mapping node, but found sequence". Any other tag has no constructor.
    static void not_a_scalar_tag(std::string_view tag, const char* found, const yaml_mark_t& mark) {
        if (tag == "tag:yaml.org,2002:map") fail(std::string("expected a mapping node, but found ") + found, mark);
        if (tag == "tag:yaml.org,2002:seq") fail(std::string("expected a sequence node, but found ") + found, mark);
        for (std::string_view scalar : {"str", "int", "float", "bool", "null", "timestamp"})
            if (tag.substr(0, standard_prefix.size()) == standard_prefix &&
                tag.substr(standard_prefix.size()) == scalar)
                fail(std::string("expected a scalar node, but found ") + found, mark);
        fail("could not determine a constructor for the tag " + py::repr_text(tag), mark);
    }

    // Resolves the scalar's tag, builds its value, records its anchor and delivers it with height
    // 0 and count 1.
    void scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
        std::string_view tag = text_of(data.tag);
        std::string_view anchor = text_of(data.anchor);
        if (!anchor.empty()) claim_anchor(anchor, event.start_mark);

        detail::Tag resolved = detail::Tag::Str;
        // Quoted scalars are not plain_implicit and stay strings, so '123' remains text while a
        // plain 123 takes whatever type resolve_plain gives it.
        if (tag.empty() || tag == "!") {
            // Python's resolver: a plain scalar, or one tagged "!", takes its implicit type.
            resolved = data.plain_implicit ? detail::resolve_plain(text) : detail::Tag::Str;
        } else if (tag.substr(0, standard_prefix.size()) == standard_prefix) {
            std::string_view name = tag.substr(standard_prefix.size());
            if (name == "str")
                resolved = detail::Tag::Str;
            else if (name == "int")
                resolved = detail::Tag::Int;
            else if (name == "float")
                resolved = detail::Tag::Float;
            else if (name == "bool")
                resolved = detail::Tag::Bool;
            else if (name == "null")
                resolved = detail::Tag::Null;
            else if (name == "timestamp")
                resolved = detail::Tag::Timestamp;
            else if (name == "merge")
                resolved = detail::Tag::Merge;
            else if (name == "value")
                resolved = detail::Tag::Value;
            else
                not_a_scalar_tag(tag, "scalar", event.start_mark);
        } else {
            not_a_scalar_tag(tag, "scalar", event.start_mark);
        }

        Node node;
        // Merge and value tags keep their text as a string but mark it Special. deliver() accepts
        // that only as a mapping key.
        Special special = Special::None;
        switch (resolved) {
            case detail::Tag::Null:
                // Null leaves node default-constructed, the same Node that from_json_at returns
                // for a JSON null.
                break;
            case detail::Tag::Bool:
                node = Node(detail::construct_bool(text));
                break;
            case detail::Tag::Int:
                node = Node(detail::construct_int(text));
                break;
            case detail::Tag::Float:
                node = Node(detail::construct_float(text));
                break;
            case detail::Tag::Timestamp:
                node = detail::construct_timestamp(text);
                break;
            case detail::Tag::Str:
                node = Node(std::string(text));
                break;
            case detail::Tag::Merge:
                special = Special::Merge;
                node = Node(std::string(text));
                break;
            case detail::Tag::Value:
                special = Special::Value;
                node = Node(std::string(text));
                break;
        }
        // Recorded before delivery, so the snapshot is a copy and node can still be moved.
        // claim_anchor has already ruled out a duplicate name.
        if (!anchor.empty()) anchors_.emplace(std::string(anchor), Anchor{node, 0, 1, special});
        deliver(std::move(node), 0, 1, special, event.start_mark);
    }

    // A collection may carry no tag, "!", or its own standard tag. Any other tag goes to
    // not_a_scalar_tag for the message.
    void start(bool is_map, const yaml_char_t* raw_tag, const yaml_char_t* raw_anchor, const yaml_mark_t& mark) {
        std::string_view tag = text_of(raw_tag);
        std::string_view anchor = text_of(raw_anchor);
        const char* found = is_map ? "mapping" : "sequence";
        std::string_view own = is_map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq";
        if (!tag.empty() && tag != "!" && tag != own) not_a_scalar_tag(tag, found, mark);
        if (!anchor.empty()) claim_anchor(anchor, mark);
        // depth_ counts levels above a piece. With depth_ 0, at most max_depth frames are open at
        // once and the next start fails.
        if (depth_ + frames_.size() >= max_depth)
            fail("document nested deeper than " + std::to_string(max_depth) + " levels", mark);
        Frame& frame = frames_.emplace_back();
        // A finished sibling's buffers: most maps and lists of a document have a few entries.
        if (is_map && !spare_entries_.empty()) {
            frame.entries = std::move(spare_entries_.back());
            spare_entries_.pop_back();
        } else if (!is_map && !spare_lists_.empty()) {
            frame.list = std::move(spare_lists_.back());
            spare_lists_.pop_back();
        }
        frame.is_map = is_map;
        frame.anchor = anchor;
        frame.mark = mark;
        // open_anchors_ counts open frames with an anchor; end() uses it to charge copies of
        // nested snapshots.
        if (!anchor.empty()) ++open_anchors_;
    }

    // Closes the top frame and builds its node. The frame's buffers go back to the spare pools,
    // cleared but keeping their capacity. Then the anchor is registered and the node is delivered
    // to the frame below.
    void end() {
        Frame& frame = frames_.back();
        Node node;
        if (!frame.is_map) {
            // The items are moved into a new List, so frame.list itself stays behind for reuse by
            // a later sequence.
            List items(std::make_move_iterator(frame.list.begin()), std::make_move_iterator(frame.list.end()));
            node = Node(std::move(items));
            frame.list.clear();
            spare_lists_.push_back(std::move(frame.list));
        } else {
            // The merged maps' entries come first, then the map's own: its keys win.
            Map map;
            // The reserve may overcount when keys repeat. set() replaces the value of a repeated
            // key and keeps the key at its first position. Merging {a: 1, b: 2} into a map whose
            // own entry is b: 3 gives a: 1, b: 3, with b second. A repeated own key also keeps its
            // last value.
            std::size_t size = frame.entries.size();
            for (const auto& source : frame.merges) size += source.size();
            map.reserve(size);
            for (auto& source : frame.merges)
                for (auto& entry : std::move(source).release()) map.set(std::move(entry.key), std::move(entry.value));
            for (auto& entry : frame.entries) map.set(std::move(entry.key), std::move(entry.value));
            node = Node(std::move(map));
            frame.entries.clear();
            spare_entries_.push_back(std::move(frame.entries));
        }
        // Moved out before pop_back, which destroys frame.
        std::string anchor = std::move(frame.anchor);
        std::size_t height = frame.height, count = frame.count;
        yaml_mark_t mark = frame.mark;
        frames_.pop_back();
        if (!anchor.empty()) {
            // Snapshots inside another anchored node are copied again with it.
            if (--open_anchors_ > 0) spend(count, mark);
            // From here the name is in anchors_, so a later alias finds it instead of being
            // reported as recursive.
            anchors_.emplace(std::move(anchor), Anchor{node, height, count, Special::None});
        }
        deliver(std::move(node), height, count, Special::None, mark);
    }

    // Hands a finished node to its parent. The top frame's height and count grow by the node's. A
    // sequence appends the node, and a mapping takes it as key or as value in turn. With no open
    // frame the node becomes the root. A Special node is accepted only as a mapping key.
    void deliver(Node node, std::size_t height, std::size_t count, Special special, const yaml_mark_t& mark) {
        if (frames_.empty()) {
            if (special != Special::None) no_constructor(special, mark);
            root_ = std::move(node);
            return;
        }
        Frame& frame = frames_.back();
        frame.height = std::max(frame.height, height + 1);
        frame.count += count;
        if (!frame.is_map) {
            if (special != Special::None) no_constructor(special, mark);
            frame.list.push_back(std::move(node));
            return;
        }
        if (!frame.have_key) {
            // Only collections are refused as keys, the same kinds Map::set rejects.
            if (node.is_list() || node.is_map())
                fail("while constructing a mapping (" + where(frame.mark) + "): found unhashable key", mark);
            frame.key = std::move(node);
            frame.key_is_merge = special == Special::Merge;
            frame.have_key = true;
            return;
        }
        // Reset first, so the next node starts a new key even after a merge.
        frame.have_key = false;
        if (special != Special::None) no_constructor(special, mark);
        if (frame.key_is_merge)
            merge(frame, std::move(node), mark);
        else
            frame.entries.push_back(Entry{std::move(frame.key), std::move(node)});
    }

    // A merge value must be one map or a list of maps. All items are checked before any is taken,
    // so a bad list adds nothing. For <<: [m1, m2], m2 is pushed before m1, so m1's keys are set
    // last in end() and win.
    static void merge(Frame& frame, Node value, const yaml_mark_t& mark) {
        if (value.is_map()) {
            frame.merges.push_back(std::move(value.as_map()));
            return;
        }
        if (!value.is_list()) fail("expected a mapping or list of mappings for merging, but found scalar", mark);
        auto& items = value.as_list();
        for (const auto& item : items)
            if (!item.is_map())
                fail(std::string("expected a mapping for merging, but found ") +
                         (item.is_list() ? "sequence" : "scalar"),
                     mark);
        // Earlier maps of the list win, so they are merged last.
        for (auto item = items.rbegin(); item != items.rend(); ++item)
            frame.merges.push_back(std::move(item->as_map()));
    }

    // Always throws. A merge or value scalar anywhere but as a mapping key is reported as an
    // unknown tag.
    [[noreturn]] static void no_constructor(Special special, const yaml_mark_t& mark) {
        fail(std::string("could not determine a constructor for the tag 'tag:yaml.org,2002:") +
                 (special == Special::Merge ? "merge'" : "value'"),
             mark);
    }

    // Open collections, innermost last.
    std::vector<Frame> frames_;
    // Cleared buffers of finished frames, reused by start() for new frames.
    std::vector<std::vector<Entry>> spare_entries_;
    std::vector<List> spare_lists_;
    // Finished anchored nodes by name; an alias copies from here.
    std::unordered_map<std::string, Anchor> anchors_;
    std::size_t open_anchors_ = 0;
    // Nodes charged so far by alias copies and nested snapshots; never above max_alias_nodes.
    std::size_t copied_ = 0;
    Node root_;
    // Levels above a piece's own collections; 0 for a whole document.
    std::size_t depth_ = 0;
    bool piece_ = false;
};

// Context for libyaml's read callback. error keeps errno from a failed read, or 0, for load_file
// to report.
struct FileSource {
    int fd = -1;
    int error = 0;
};

// libyaml read handler. It returns 1 with the byte count, where 0 bytes means end of input, or 0
// on failure. After a failure the parser reports a reader error.
int read_chunk(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* source = static_cast<FileSource*>(data);
    const ssize_t got = os::read_some(source->fd, buffer, size);
    if (got < 0) {
        source->error = errno;
        return 0;
    }
    *size_read = static_cast<size_t>(got);
    return 1;
}

} // namespace

// Parses a whole document held in memory. Empty input yields the default root of an empty stream.
Node load(std::string_view text) {
    Parser parser;
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return Builder().run(parser.get());
}

// Parses a fragment whose collections count as starting depth levels down, so the overall depth
// limit still holds. Anchors and aliases fail. Anything but a sequence at the top, including an
// empty piece, is an Error.
List load_piece(std::string_view piece, std::size_t depth) {
    Parser parser;
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    Node items = Builder(depth).run(parser.get());
    if (!items.is_list()) throw Error("a piece of a document holds no sequence", 0, 0);
    return std::move(items.as_list());
}

// Opening a directory read-only can succeed, so fstat is checked first and EISDIR is raised. The
// file reaches libyaml in chunks through read_chunk.
Node load_file(const std::string& path) {
    const os::UniqueFd fd = os::open_or_raise(path, O_RDONLY | O_CLOEXEC);
    if (S_ISDIR(os::fstat_or_raise(fd.get(), path).st_mode)) py::raise_os_error(EISDIR, path);
    FileSource source{fd.get()};
    Parser parser;
    yaml_parser_set_input(parser.get(), read_chunk, &source);
    try {
        return Builder().run(parser.get());
    } catch (const Error&) {
        // A failed read surfaces from the parser as a reader Error, and the saved errno turns it
        // into the OS error for path. Parse errors pass through unchanged.
        if (source.error) py::raise_os_error(source.error, path);
        throw;
    }
}

} // namespace tevik::yaml
