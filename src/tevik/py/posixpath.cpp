/*
 * Implements Python's posixpath operations as text work on '/'-separated paths. A few helpers trim
 * slashes, and head_of gives the directory part that split and dirname share. parts breaks a path
 * into names and drives both is_within and normpath. Only abspath (getcwd) and expanduser (HOME
 * and the password database) ask the system. On ERANGE both double their buffer, up to 1 MiB.
 */
#include "tevik/py/posixpath.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tevik/py/errors.hpp"

namespace tevik::py::posixpath {

namespace {

// Also true for the empty text.
bool all_slashes(std::string_view text) { return text.find_first_not_of('/') == std::string_view::npos; }

// A text made only of slashes, or an empty one, gives an empty view; expanduser turns that back
// into "/".
std::string_view rstrip_slashes(std::string_view text) {
    auto last = text.find_last_not_of('/');
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// "a/b//c" gives head "a/b//", stripped to "a/b". In "//x" the head "//" is kept whole because it
// is all slashes. A path with no slash has an empty head.
std::string_view head_of(std::string_view path) {
    std::string_view head = path.substr(0, path.rfind('/') + 1); // npos + 1 == 0
    if (!head.empty() && !all_slashes(head)) head = rstrip_slashes(head);
    return head;
}

// The home directory from the password database: by name, or of this process's user.
std::optional<std::string> password_home(const std::string* name) {
    // Starts at 1 KiB and doubles on each ERANGE. Once the buffer reaches 1 MiB, ERANGE fails like
    // any other error.
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = name ? getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                         : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user, a lookup error or an entry without a home all give nullopt, and
        // expanduser then leaves the path unchanged.
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        return std::string(entry.pw_dir);
    }
}

} // namespace

// join("a", "/b", "c"): "/b" replaces "a", then "c" is added after a '/', giving "/b/c". An empty
// part after a path without a trailing slash adds one: join("a", "") is "a/".
std::string join_all(std::span<const std::string_view> parts) {
    if (parts.empty()) return {};
    std::string path(parts[0]);
    for (auto part : parts.subspan(1)) {
        if (part.starts_with('/'))
            path = part;
        else if (path.empty() || path.ends_with('/'))
            path += part;
        else
            (path += '/') += part;
    }
    return path;
}

bool isabs(std::string_view path) { return path.starts_with('/'); }

std::vector<std::string_view> parts(std::string_view path) {
    std::vector<std::string_view> names;
    // Using `<=` also visits the text after the last slash, including the empty name after a
    // trailing '/'. An empty path yields one empty name, which is dropped.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::pair<std::string, std::string> split(std::string_view path) {
    // With no slash, npos + 1 wraps to 0, so the whole path is the tail.
    std::size_t tail = path.rfind('/') + 1;
    return {std::string(head_of(path)), std::string(path.substr(tail))};
}

std::pair<std::string, std::string> splitext(std::string_view path) {
    std::size_t sep = path.rfind('/');
    std::size_t dot = path.rfind('.');
    std::size_t name = sep == std::string_view::npos ? 0 : sep + 1;
    // Only a dot in the last name counts. "a/.b.c" has name start 2 and dot 4; the 'b' before the
    // dot makes ".c" the extension. "..x" has only dots before its last dot, so it has none.
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
        // A name made only of leading dots (".bashrc", "..") has no extension.
        for (std::size_t i = name; i < dot; ++i)
            if (path[i] != '.') return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
    }
    return {std::string(path), std::string()};
}

bool is_within(std::string_view base, std::string_view path) {
    // An absolute and a relative path are never within each other. Names are compared as text, so
    // "/a/./b" is within "/a/b", but ".." is never resolved.
    if (isabs(base) != isabs(path)) return false;
    const auto outer = parts(base);
    const auto inner = parts(path);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string dirname(std::string_view path) { return std::string(head_of(path)); }

std::string basename(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    // POSIX leaves the meaning of exactly two leading slashes to the system: keep them.
    std::size_t initial = 0;
    // "//a" keeps two slashes; "/a" and "///a" keep one.
    if (path.starts_with('/')) initial = path.starts_with("//") && !path.starts_with("///") ? 2 : 1;
    std::vector<std::string_view> kept;
    for (const std::string_view comp : parts(path)) {
        // A ".." stays when a relative result is still empty or already ends in "..". In an
        // absolute path, a ".." at the root is dropped. "a/../../b" gives "../b"; "/a/../../b"
        // gives "/b".
        if (comp != ".." || (initial == 0 && kept.empty()) || (!kept.empty() && kept.back() == ".."))
            kept.push_back(comp);
        else if (!kept.empty())
            kept.pop_back();
    }
    std::string out(initial, '/');
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // A relative path that folds away entirely, such as "a/..", gives ".".
    return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
    if (isabs(path)) return normpath(path);
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE when the buffer is too small. It doubles from 4 KiB up to 1 MiB;
    // any other error, or ERANGE beyond that size, goes to raise_os_error.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        int error = errno;
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        raise_os_error(error);
    }
    return normpath(join(std::string_view(buffer.data()), path));
}

std::string expanduser(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    // `end` is the first '/' after the '~', or the end of the text; the user name lies between
    // them.
    std::size_t end = path.find('/', 1);
    if (end == std::string_view::npos) end = path.size();
    std::optional<std::string> home;
    if (end == 1) {
        if (const char* env = std::getenv("HOME"))
            home = env;
        else
            home = password_home(nullptr);
    } else {
        std::string name(path.substr(1, end - 1));
        // The name reaches getpwnam_r as a C string, where an embedded NUL would cut it short.
        if (name.find('\0') != std::string::npos) throw ValueError("embedded null byte");
        home = password_home(&name);
    }
    if (!home) return std::string(path);
    // Trailing slashes of the home are dropped before the rest is appended. Home "/home/u/" with
    // "~/x" gives "/home/u/x". A home of "/" becomes empty, so "~" gives "/" and "~/x" gives "/x".
    std::string out(rstrip_slashes(*home));
    out += path.substr(end);
    return out.empty() ? "/" : out;
}

} // namespace tevik::py::posixpath
