#include "tevik/yaml/slices.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>

namespace tevik::yaml {
namespace {

// Stands in the skeleton for the items; a text that holds it is not cut. Drawn once a process,
// so that no document spells it with escapes either.
const std::string& marker() {
    static const std::string text = [] {
        std::random_device seed;
        char drawn[48];
        std::snprintf(drawn, sizeof drawn, "%08x%08x%08x", seed(), seed(), seed());
        return "tevik.yaml: the items loaded apart " + std::string(drawn);
    }();
    return text;
}

struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;    // at the "\n" or the text's end
    std::size_t indent = 0; // leading blanks
    std::string_view rest;  // after them

    bool blank() const { return rest.empty(); }
    bool comment() const { return rest.starts_with('#'); }
    bool content() const { return !blank() && !comment(); }
    bool item() const { return rest == "-" || rest.starts_with("- "); }
};

class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    // The next line, or nothing at the text's end.
    std::optional<Line> next() {
        if (at_ >= text_.size()) return std::nullopt;
        const char* found = static_cast<const char*>(std::memchr(text_.data() + at_, '\n', text_.size() - at_));
        const std::size_t end = found ? static_cast<std::size_t>(found - text_.data()) : text_.size();
        Line line{at_, end};
        while (line.begin + line.indent < end && text_[line.begin + line.indent] == ' ') ++line.indent;
        line.rest = text_.substr(line.begin + line.indent, end - line.begin - line.indent);
        at_ = found ? end + 1 : end;
        return line;
    }
    std::size_t at() const { return at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// `key:` alone on its line, blanks and a comment aside.
bool key_line(const Line& line, std::string_view key) {
    std::string_view rest = line.rest;
    if (!rest.starts_with(key) || rest.substr(key.size(), 1) != ":") return false;
    rest.remove_prefix(key.size() + 1);
    const std::size_t after = rest.find_first_not_of(' ');
    if (after == std::string_view::npos) return true;
    return after > 0 && rest[after] == '#';
}

// Line breaks other than "\n" (libyaml also breaks at "\r", NEL, LS and PS), byte order marks
// and NULs leave the lines in doubt.
bool plain_breaks(std::string_view text) {
    if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    for (std::string_view odd : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"})
        if (text.find(odd) != std::string_view::npos) return false;
    return text.empty() || (static_cast<unsigned char>(text[0]) != 0xFE && static_cast<unsigned char>(text[0]) != 0xFF);
}

// One bare document, no line led by a directive or a document marker: a piece is read as a
// document of its own, without the tag handles that a directive declares.
bool bare_document(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = text.substr(at, 3);
        if (line.starts_with('%') || line == "---" || line == "...") return false;
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return true;
}

// A line whose indentation the loader might read otherwise than its blanks say.
bool tab_led(const Line& line) { return line.rest.starts_with('\t'); }

// How often the marker is held below `node` (aliases may have copied it).
std::size_t markers_in(const Node& node) {
    if (node.is_str()) return node.as_str() == marker();
    std::size_t count = 0;
    if (node.is_list())
        for (const Node& item : node.as_list()) count += markers_in(item);
    if (node.is_map())
        for (const Entry& entry : node.as_map()) count += markers_in(entry.key) + markers_in(entry.value);
    return count;
}

} // namespace

std::optional<Slices> slice(std::string_view text, std::span<const std::string_view> keys, std::size_t parts) {
    if (keys.empty() || parts == 0 || !plain_breaks(text) || !bare_document(text) ||
        text.find(marker()) != std::string_view::npos)
        return std::nullopt;
    Lines lines(text);

    // Each key at its mapping's indentation, inside the block of the key before it.
    std::size_t indent = 0;
    for (std::size_t level = 0; level < keys.size(); ++level) {
        std::optional<std::size_t> own = level == 0 ? std::optional<std::size_t>(0) : std::nullopt;
        bool found = false;
        while (auto line = lines.next()) {
            if (!line->content() || (own && line->indent > *own)) continue;
            if (tab_led(*line)) return std::nullopt;
            if (level > 0 && line->indent <= indent) return std::nullopt; // the block ended
            if (!own) own = line->indent;
            if (line->indent < *own) return std::nullopt;
            if (!key_line(*line, keys[level])) continue;
            found = true;
            break;
        }
        if (!found) return std::nullopt;
        indent = *own;
    }

    // The items: lines "- " at one indentation, each with what is deeper below it.
    const std::size_t region = lines.at();
    std::optional<std::size_t> items_indent;
    std::vector<std::size_t> starts;
    std::size_t region_end = text.size();
    while (auto line = lines.next()) {
        if (!line->content()) continue;
        if (items_indent && line->indent > *items_indent) continue;
        if (tab_led(*line)) return std::nullopt;
        if (!items_indent) {
            // An indentless sequence sits at its key's indentation.
            if (line->indent < indent || !line->item()) return std::nullopt;
            items_indent = line->indent;
        }
        if (line->indent == *items_indent && line->item()) {
            starts.push_back(starts.empty() ? region : line->begin);
            continue;
        }
        region_end = line->begin;
        break;
    }
    if (starts.empty()) return std::nullopt;

    // The key's line as written (its comment is read too), then the marker as a block scalar:
    // the loader takes one only outside flow collections, so the skeleton loads only when the
    // key's mappings are block mappings, as the pieces are read.
    Slices out;
    out.depth = keys.size();
    out.skeleton.reserve(region + text.size() - region_end + 2 * indent + marker().size() + 8);
    out.skeleton.append(text.substr(0, region));
    out.skeleton.append(indent + 1, ' ').append("|-\n");
    out.skeleton.append(indent + 1, ' ').append(marker()).append("\n");
    out.skeleton.append(text.substr(region_end));

    // As many pieces as asked for (one an item at most), each ending at the item start nearest
    // to its share of the bytes.
    const std::size_t pieces = std::min(parts, starts.size());
    const std::size_t total = region_end - region;
    std::size_t begin = region;
    for (std::size_t piece = 1, last = 0; piece < pieces; ++piece) {
        const std::size_t target = region + total / pieces * piece + total % pieces * piece / pieces;
        // Past the last item taken, and leaving an item for each piece after this one.
        std::size_t next = last + 1;
        const std::size_t most = starts.size() - (pieces - piece);
        while (next < most && starts[next] < target) ++next;
        if (next > last + 1 && starts[next] >= target && target - starts[next - 1] < starts[next] - target) --next;
        out.pieces.push_back(text.substr(begin, starts[next] - begin));
        begin = starts[next];
        last = next;
    }
    out.pieces.push_back(text.substr(begin, region_end - begin));
    return out;
}

std::optional<Node> join(Node skeleton, std::span<const std::string_view> keys, std::vector<List> pieces) {
    if (keys.empty() || markers_in(skeleton) != 1) return std::nullopt;
    Node* at = &skeleton;
    for (std::string_view key : keys) {
        if (!at->is_map()) return std::nullopt;
        at = at->as_map().find(key);
        if (at == nullptr) return std::nullopt;
    }
    if (!at->is_str() || at->as_str() != marker()) return std::nullopt;
    std::size_t size = 0;
    for (const List& items : pieces) size += items.size();
    List items;
    items.reserve(size);
    for (List& piece : pieces) std::move(piece.begin(), piece.end(), std::back_inserter(items));
    *at = Node(std::move(items));
    return skeleton;
}

} // namespace tevik::yaml
