#pragma once
// The flat listing of a directory tree that the file list serves: FileEntryRecords in
// pre-order, names sorted lower-cased, ignored entries left out with their subtrees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "tevik/py/json.hpp"

namespace tevik::log::commands {

// Listing entries left out with their subtrees, matched against the path's last components:
// the script runtime's compiled-code cache and compiled modules, and the result folders.
inline constexpr std::array<std::string_view, 5> IGNORE_FILES{"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults",
                                                              "*/cleanresults"};

// The `parent_id` of a listing entry: the integer 0 at the top, else the holder's `id`.
using ParentId = std::variant<std::int64_t, std::string>;

// Bounds of one listing (the live listing of a run directory has them). Past either the
// listing fails (ValueError) with a text that names the bound it passed, before it reads further.
struct ListingBound {
    std::size_t entries = SIZE_MAX;
    // Of the listing as compact JSON text: its records, the commas between them and "[]".
    std::size_t bytes = SIZE_MAX;
};

// The listing of `root` / `folder` (the whole root when `folder` is empty or "."), its ids
// starting at `depth` and its top entries under `parent`. Each directory is entered at most
// once, so a listing holds one record at most for each entry of the directories it lists:
// links followed every time multiplied it (each folder of a chain holding two links to the
// next one doubled the listing).
// A link whose canonical target is the root or lies below it is followed: its record tells of
// the target, and a directory there is entered unless the listing shows it elsewhere: it was
// entered already, or the walk reaches it by its own names (below the listed folder, under no
// left-out name) and shows it there. Such a link to a directory shows as a directory (its
// status, `is_dir` true) with no entries under it, as a directory entered already and met
// again by name (through a bind mount) does. Any other link (dangling, a loop, or leading out
// of the root) is an entry of its own, with the link's own size and `is_dir` false, never
// entered: nothing outside the root is listed, and no folder twice. OSError when the folder
// is missing or no directory, or an entry's own status cannot be read; ValueError past
// `bound`. Blocking: run it on the pool.
Json list_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent,
               const ListingBound& bound = {});

// list_tree's listing as compact JSON text of its array, as dump_json writes list_tree's Json,
// built record by record: a Json of every record costs several times its text.
std::string list_tree_text(const std::string& root, const std::string& folder, std::int64_t depth,
                           const ParentId& parent, const ListingBound& bound = {});

// One entry of a listing as the walk meets it: its FileEntryRecord's fields, and what kind of
// file it is when it is no regular file, folder or link (file_kind's word; empty otherwise).
// Such an entry's record ends with a key "file_type" holding that word: the page shows a
// socket as a socket, and does not offer to follow it.
struct ListedEntry {
    std::string_view file_name;
    std::int64_t file_size;
    bool is_dir;
    std::string_view id;
    const ParentId& parent_id;
    std::string_view item_path;
    std::string_view file_type = {};
};

// "socket", "fifo", "chardev" or "blockdev" for a file of that kind (by its status's mode),
// empty for a regular file, a folder or a link.
std::string_view file_kind(unsigned mode);

// Fails (OSError) with a sentence that says what `name` is when the file at `path` (links
// followed) is a socket, a named pipe or a device: it holds no text to read, and a reader of
// it would fail with an errno a user cannot make sense of. Nothing for any other file, or for
// one that cannot be stat'ed (its reader says why). Blocking: run it on the pool.
void refuse_special_file(const std::string& path, std::string_view name);

// Takes each entry of a walk in listing order, with its record as compact JSON text.
using ListingSink = std::function<void(const ListedEntry& entry, std::string_view record)>;

// The walk of list_tree, handing each entry to `sink`: list_tree and list_tree_text share it.
void walk_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent,
               const ListingBound& bound, const ListingSink& sink);

} // namespace tevik::log::commands
