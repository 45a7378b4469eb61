#pragma once
// Python's posixpath: pure text operations on '/'-separated paths, with Python's exact
// results ("//x" keeps both slashes, "a/b/" has basename ""). abspath reads the current
// directory and expanduser the user database; nothing else touches the file system.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevik::py::posixpath {

std::string join_all(std::span<const std::string_view> parts);

// join(a, b, ...): an absolute part drops everything before it; a '/' is added only
// between parts that lack one.
template <class... Parts>
std::string join(std::string_view first, const Parts&... rest) {
    const std::string_view parts[] = {first, std::string_view(rest)...};
    return join_all(parts);
}

bool isabs(std::string_view path);
// The names between the slashes, empty ones and "." left out; ".." stays:
// parts("/a//./b/../c/") == {"a", "b", "..", "c"}.
std::vector<std::string_view> parts(std::string_view path);
// Is `path` `base` itself or below it, name by name? Text only: nothing is resolved, so give
// canonical paths. is_within("/a/b", "/a/b/c") is true, is_within("/a/b", "/a/bc") false.
bool is_within(std::string_view base, std::string_view path);
// (head, tail) around the last '/'; the head loses trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(std::string_view path);
// (root, ext) where ext is "" or starts at the last dot of the last part, leading dots excepted.
std::pair<std::string, std::string> splitext(std::string_view path);
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// Folds "//", "." and ".." in text only; "" gives ".", a leading "//" (not "///") is kept.
std::string normpath(std::string_view path);
// normpath(join(cwd, path)). A failing getcwd raises OSError.
std::string abspath(std::string_view path);
// "~" from HOME (else the password entry), "~user" from the password entry; the path is
// returned unchanged when the user is unknown.
std::string expanduser(std::string_view path);

} // namespace tevik::py::posixpath
