/*
 * Gives handlers somewhere to write text: an in-memory buffer guarded by a mutex, a stdio file, or
 * a bare descriptor written in one call per record. Both file streams turn a Python open mode into
 * a stdio mode through stdio_mode; the unbuffered one then maps that result to open(2) flags. The
 * process's standard output and error live in a singleton that is never destroyed and is guarded
 * by one mutex. Passing null to a setter restores the default stream, and a forked child must
 * rebuild that mutex before using it.
 */
#include "tevik/logging/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <new>

#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

void StringStream::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    buffer_.append(text);
}

std::string StringStream::str() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a caller never sees a write that is half appended.
    return buffer_;
}

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Python's open() modes: one of r/w/x/a, optionally "+", "t" or "b", no repeats.
std::string stdio_mode(const std::string& mode) {
    const std::string allowed = "rwxabt+";
    int primary = 0;
    bool plus = false;
    for (std::size_t i = 0; i < mode.size(); ++i) {
        char c = mode[i];
        // Rejects any character outside the set and any repeat; for "aa" at i=0, find('a', 1)
        // finds the second 'a' and throws.
        if (allowed.find(c) == std::string::npos || mode.find(c, i + 1) != std::string::npos)
            throw py::ValueError("invalid mode: " + quoted(mode));
        if (c == 'r' || c == 'w' || c == 'x' || c == 'a') ++primary;
        if (c == '+') plus = true;
    }
    // Exactly one of r/w/x/a is allowed, and b and t together are refused, so "rw" gives primary 2
    // and throws.
    if (primary != 1 || (mode.find('b') != std::string::npos && mode.find('t') != std::string::npos))
        throw py::ValueError("invalid mode: " + quoted(mode));
    std::string out;
    // An 'x' mode falls through to "w" and then gains 'x', so "x" becomes "wxe" and "a+" becomes
    // "a+e".
    if (mode.find('r') != std::string::npos)
        out = "r";
    else if (mode.find('a') != std::string::npos)
        out = "a";
    else
        out = "w";
    if (plus) out += '+';
    if (mode.find('x') != std::string::npos) out += 'x';
    return out + "e"; // close on exec: children inherit only the standard streams
}

} // namespace

FileStream::FileStream(const std::string& path, const std::string& mode) : file_(nullptr), name_(path), owned_(true) {
    std::string cmode = stdio_mode(mode);
    file_ = std::fopen(path.c_str(), cmode.c_str());
    // Throwing here means no FileStream exists with a null file_.
    if (!file_) py::raise_os_error(errno, path);
}

FileStream::FileStream(std::FILE* file, std::string name) : file_(file), name_(std::move(name)), owned_(false) {}

FileStream::~FileStream() {
    // The closed_ check stops a second fclose after close() has already released the file.
    if (owned_ && !closed_) std::fclose(file_);
}

void FileStream::write(std::string_view text) {
    if (closed_) throw py::ValueError("I/O operation on closed file.");
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) py::raise_os_error(errno);
}

void FileStream::flush() {
    if (closed_) throw py::ValueError("I/O operation on closed file.");
    if (std::fflush(file_) != 0) py::raise_os_error(errno);
}

void FileStream::close() {
    // The exchange makes close idempotent, and when threads race only the first caller goes on.
    if (closed_.exchange(true)) return;
    if (owned_) {
        if (std::fclose(file_) != 0) py::raise_os_error(errno);
    } else {
        // A wrapped file such as stdout is only flushed and stays open for the rest of the
        // process.
        std::fflush(file_);
    }
}

UnbufferedFileStream::UnbufferedFileStream(const std::string& path, const std::string& mode) : name_(path) {
    std::string cmode = stdio_mode(mode);
    int flags = O_CLOEXEC;
    bool plus = cmode.find('+') != std::string::npos;
    // cmode[0] is only ever 'r', 'a' or 'w', because an 'x' mode was already mapped to "w".
    switch (cmode[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'a':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
    }
    // For "x", the flags O_WRONLY|O_CREAT|O_TRUNC lose O_TRUNC and gain O_EXCL, so opening an
    // existing file fails.
    if (cmode.find('x') != std::string::npos) flags = (flags & ~O_TRUNC) | O_EXCL;
    fd_ = os::open_or_raise(path, flags, 0666);
}

void UnbufferedFileStream::write(std::string_view text) {
    if (closed_) throw py::ValueError("I/O operation on closed file.");
    os::write_all(fd_.get(), text);
}

void UnbufferedFileStream::flush() {
    if (closed_) throw py::ValueError("I/O operation on closed file.");
}

void UnbufferedFileStream::close() {
    if (closed_.exchange(true)) return;
    // closed_ is already set, so the stream counts as closed even when closing the descriptor
    // raises.
    os::close_or_raise(fd_);
}

void check_encoding(const std::optional<std::string>& encoding) {
    if (!encoding) return;
    std::string plain;
    // Hyphens and underscores are dropped and letters lowered: "UTF_8" becomes "utf8" and passes,
    // while "latin-1" is refused.
    for (char c : *encoding)
        if (c != '-' && c != '_') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (plain != "utf8") throw py::ValueError("unsupported encoding: " + py::repr(*encoding));
}

namespace {

struct StandardStreams {
    std::mutex mutex;
    // The defaults are kept so that a null argument to a setter can restore them.
    std::shared_ptr<Stream> out_default = std::make_shared<FileStream>(stdout, "<stdout>");
    std::shared_ptr<Stream> err_default = std::make_shared<FileStream>(stderr, "<stderr>");
    std::shared_ptr<Stream> out = out_default;
    std::shared_ptr<Stream> err = err_default;
};

StandardStreams& standard() {
    // Never destroyed: handlers may still write while the process exits.
    static StandardStreams* streams = new StandardStreams();
    return *streams;
}

} // namespace

std::shared_ptr<Stream> stdout_stream() {
    auto& s = standard();
    std::lock_guard lock(s.mutex);
    // The caller gets its own shared_ptr, so the stream outlives a later replacement.
    return s.out;
}

std::shared_ptr<Stream> stderr_stream() {
    auto& s = standard();
    std::lock_guard lock(s.mutex);
    return s.err;
}

void set_stdout_stream(std::shared_ptr<Stream> stream) {
    auto& s = standard();
    std::lock_guard lock(s.mutex);
    s.out = stream ? std::move(stream) : s.out_default;
}

void set_stderr_stream(std::shared_ptr<Stream> stream) {
    auto& s = standard();
    std::lock_guard lock(s.mutex);
    s.err = stream ? std::move(stream) : s.err_default;
}

namespace detail {

// A mutex held by another thread at fork would stay locked forever in the child, so a fresh mutex
// is built over it without destroying the old one.
void reinit_standard_streams_lock() { new (&standard().mutex) std::mutex(); }

} // namespace detail

} // namespace tevik::logging
