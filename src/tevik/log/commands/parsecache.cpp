/*
 * Turns a JSON model into the cache's text and writes it to disk so a reader never sees a partial
 * file, and reads such a file back. `dump_cache` walks objects and arrays itself to place the
 * separators, and hands each scalar to the JSON library. `write_cache_file` writes that text to a
 * hidden temporary file beside the target, closes it, then renames it over the target, removing
 * the temporary file on any failure.
 */
#include "tevik/log/commands/parsecache.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log::commands {
namespace {

namespace posixpath = py::posixpath;

// JSON text as the cache is written: ", " and ": " between items, every character outside
// ASCII escaped, keys in the model's order.
void dump_cache(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            dump_cache(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            dump_cache(out, item);
        }
        out += ']';
    } else if (value.is_number_float()) {
        // Python's float text: 1e15 is written out in full, exponents start at 1e16.
        const double number = value.get<double>();
        // NaN and infinities have no JSON literal, so they are written as null.
        out += std::isfinite(number) ? py::float_repr(number) : std::string("null");
    } else {
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

} // namespace

Json load_json_file(const std::string& path) { return parse_json(py::TextFile(path).read()); }

void write_cache_file(const std::string& path, const Json& value) {
    std::string text;
    dump_cache(text, value);
    const auto [head, tail] = posixpath::split(path);
    // The temporary name sits in the target's directory so the rename stays in that directory;
    // "/a/cache.json" gives "/a/.cache.json.XXXXXX".
    std::string pattern = posixpath::join(head, "." + tail + ".XXXXXX");
    // mkstemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer rather
    // than the string's own data.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    os::UniqueFd fd(::mkstemp(name.data()));
    if (!fd) py::raise_os_error(errno, path);
    ::fchmod(fd.get(), 0644);
    try {
        os::write_all(fd.get(), text, path);
        os::close_or_raise(fd, path);
        if (::rename(name.data(), path.c_str()) != 0) py::raise_os_error(errno, path);
    } catch (...) {
        // The descriptor is closed, if still open, before the partial temporary file is unlinked;
        // the original error is then rethrown.
        fd.reset();
        ::unlink(name.data());
        throw;
    }
}

} // namespace tevik::log::commands
