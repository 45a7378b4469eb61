#pragma once
// Loading the items of one large block sequence of a document side by side: the text is cut at
// the lines where the items start into pieces that load on their own, the rest of the document
// loads with a marker in the sequence's place, and the items are put back there. What comes out
// is the tree load() gives the whole text, or nothing, and the caller then loads the whole text
// (which fails, or not, as load() does):
//
//   const std::string_view keys[] = {"report", "tasks"};
//   auto cut = yaml::slice(text, keys, 8);
//   if (!cut) return yaml::load(text);
//   Node skeleton = yaml::load(cut->skeleton);                   // these on workers, side by side
//   std::vector<List> items;
//   for (auto piece : cut->pieces) items.push_back(yaml::load_piece(piece, cut->depth));
//   if (auto whole = yaml::join(std::move(skeleton), keys, std::move(items))) return std::move(*whole);
//   return yaml::load(text);                                      // a piece failed too: the same
//
// Guarantees:
// - slice() cuts only a plainly laid out text: one bare document (no directive, no document
//   marker: a piece is read without them); the keys each alone on their line, indented as the
//   block mappings they belong to, the first at the start of a line; the sequence's items each
//   starting a line with "- " at one indentation; "\n" the only line break; no line of that
//   indentation or less led by a tab. Anything else gives nothing.
// - A text that does not read as its layout says cannot make join() succeed: a piece that is no
//   sequence of whole items fails to load (an open quote, say); the skeleton keeps the last
//   key's line as written and holds the marker as a block scalar, which fails to load inside a
//   flow collection (a key's mapping that is a flow mapping laid over lines); and a marker that
//   the skeleton does not hold exactly once, at the keys' place (a duplicate key, an alias of
//   the sequence's map), makes join() give nothing.
// - load_piece() refuses anchors and aliases (an alias may name a node of another piece) and
//   bounds nesting as the whole document does at the sequence's depth.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/yaml/node.hpp"

namespace tevik::yaml {

struct Slices {
    // The document with the sequence's items replaced by a marker.
    std::string skeleton;
    // Runs of whole items in document order, viewing the text given to slice().
    std::vector<std::string_view> pieces;
    // The collections that hold the sequence: one for each key.
    std::size_t depth = 0;
};

// The text cut into at most `parts` pieces of about equal size, at item starts, for the block
// sequence that is the value of `keys` (text keys of nested block mappings from the root).
// Nothing when the layout is not as the header says or the sequence has no item.
std::optional<Slices> slice(std::string_view text, std::span<const std::string_view> keys, std::size_t parts);

// The items of one piece, loaded as load() loads the whole document, nested `depth` deep.
// Raises what load() raises, and Error for an anchor or an alias.
List load_piece(std::string_view piece, std::size_t depth);

// The skeleton's tree with the pieces' items, in order, in place of the marker; nothing when
// the marker is not there once and at the place of `keys`.
std::optional<Node> join(Node skeleton, std::span<const std::string_view> keys, std::vector<List> pieces);

} // namespace tevik::yaml
