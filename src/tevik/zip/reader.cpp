/*
 * Opens an archive with libzip, keeps its member names in archive order and maps each name to the
 * index of its last occurrence. Each extract() or extract_all() call builds one Target (the
 * canonical target directory and a descriptor on it) and one Budget (the limits and the bytes
 * written so far), then runs extract_index() for each member. extract_index() turns the name into
 * cleaned parts, checks that the parent path resolves inside the target, and opens the parent
 * directories one at a time below the target's descriptor. It then streams the member through a
 * buffer the call reuses into a temporary file, and renames that file into place.
 */
#include "tevik/zip/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::zip {

namespace fs = std::filesystem;

namespace {

// Each zip_fread reads at most this much, so the stop callback and the byte limit are checked
// again after every 256 KiB at most.
constexpr std::size_t CHUNK = 256 * 1024;

std::string repr(std::string_view text) { return "'" + std::string(text) + "'"; }

[[noreturn]] void raise_os(int err, const fs::path& path) { py::raise_os_error(err, path.string()); }

[[noreturn]] void raise_symlink(const fs::path& path) {
    throw py::OSError("Refusing to follow the symbolic link " + repr(path.string()));
}

// A libzip failure while reading one member, in the words Python's zipfile uses where it has them.
[[noreturn]] void raise_member(zip_error_t* error, std::string_view name) {
    // ZIP_ER_MEMORY becomes std::bad_alloc so that running out of memory is not reported as a
    // damaged archive; codes not listed fall back to libzip's own message.
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_CRC:
            throw Error("Bad CRC-32 for file " + repr(name));
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ENCRNOTSUPP:
            throw Error("File " + repr(name) + " is encrypted, password required for extraction");
        case ZIP_ER_COMPNOTSUPP:
            throw Error("That compression method is not supported (member " + repr(name) + ")");
        case ZIP_ER_MEMORY:
            throw std::bad_alloc();
        default:
            throw Error("Bad zip member " + repr(name) + ": " + zip_error_strerror(error));
    }
}

using os::UniqueFd;

// Closes the member handle when extract_index leaves by any path, including a throw from
// raise_member inside the read loop.
struct ZipFile {
    zip_file_t* file;
    ~ZipFile() { zip_fclose(file); }
};

// Python's zipfile on POSIX: split on "/" only (a backslash is an ordinary
// character here) and drop empty, "." and ".." parts, which also drops a
// leading "/". A drive-letter prefix such as "C:" stays an ordinary name.
std::vector<std::string> clean_parts(std::string_view name) {
    // A ".." part is dropped, not resolved, so the parts kept can only name a path at or below the
    // target.
    std::vector<std::string> parts;
    for (const auto part : py::posixpath::parts(name))
        if (part != "..") parts.emplace_back(part);
    return parts;
}

// ".NAME.partial-XXXXXX" in the member's own directory, so the rename into
// place stays on one file system. The NAME part is cut to keep within NAME_MAX.
std::string temp_name(std::string_view final_name) {
    // One generator per thread, seeded once, so concurrent extractions share no random state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // 200 bytes of the name plus the leading dot, ".partial-" and six random characters gives at
    // most 216 bytes.
    std::size_t keep = std::min<std::size_t>(final_name.size(), 200);
    // Steps back over UTF-8 continuation bytes (10xxxxxx). If bytes 199 and 200 form one two-byte
    // character, keep drops to 199.
    while (keep > 0 && keep < final_name.size() && (static_cast<unsigned char>(final_name[keep]) & 0xC0) == 0x80)
        --keep; // cut at a UTF-8 boundary
    std::string name = "." + std::string(final_name.substr(0, keep)) + ".partial-";
    for (int i = 0; i < 6; ++i) name += alphabet[random() % (sizeof(alphabet) - 1)];
    return name;
}

} // namespace

// One Budget lives for a whole call, so max_total_bytes bounds the sum over all members, not each
// member alone.
struct ZipReader::Budget {
    const ExtractLimits& limits;
    std::uint64_t written = 0;

    // A null stop never stops.
    void check_stop(const fs::path& archive) const {
        if (limits.stop && limits.stop())
            throw ExtractStopped("Extracting " + repr(archive.filename().string()) + " was stopped");
    }
};

// The target directory of one call: its canonical path and an open descriptor
// that every member's walk starts from.
class ZipReader::Target {
public:
    // The canonical path is what extract_index compares resolved parents against. A failure in
    // either step is reported with the directory as given.
    explicit Target(const fs::path& dir) {
        std::error_code failed;
        fs::create_directories(dir, failed);
        if (!failed) canonical = fs::canonical(dir, failed);
        if (failed) raise_os(failed.value(), dir);
        fd = os::open_or_raise(canonical.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    // Opens (making them as needed) the directories of `parts`, never through a
    // symbolic link. The returned descriptor is the target itself for no parts.
    UniqueFd open_dirs(const std::vector<std::string>& parts, std::size_t count) const {
        // A duplicate, so the walk can replace and close `current` without ever closing the
        // target's own descriptor.
        UniqueFd current(::dup(fd.get()));
        if (current.get() < 0) raise_os(errno, canonical);
        fs::path shown = canonical;
        for (std::size_t i = 0; i < count; ++i) {
            const char* part = parts[i].c_str();
            shown /= parts[i];
            // EEXIST is accepted whatever the entry is; the openat below refuses it with
            // O_DIRECTORY when it is not a directory and with O_NOFOLLOW when it is a link.
            if (::mkdirat(current.get(), part, 0777) < 0 && errno != EEXIST) raise_os(errno, shown);
            UniqueFd next(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                // errno is saved first because fstatat may overwrite it. The lstat-like check only
                // chooses the symlink message over the plain OS error.
                int err = errno;
                struct stat st;
                if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    raise_symlink(shown);
                raise_os(err, shown);
            }
            current = std::move(next);
        }
        return current;
    }

    fs::path canonical;
    UniqueFd fd;
};

ZipReader::ZipReader(const fs::path& archive) : path_(archive) {
    int code = 0;
    archive_ = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (archive_ == nullptr) {
        // Before the generic message, stat_or_raise raises for a missing or unreadable path, and a
        // directory becomes EISDIR.
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) throw Error("File is not a zip file");
        if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
        if (S_ISDIR(os::stat_or_raise(archive.string()).st_mode)) raise_os(EISDIR, archive);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error("Cannot read zip file " + repr(archive.string()) + ": " + text);
    }
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    names_.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) {
            // A throwing constructor never runs the destructor, so the archive is discarded here.
            zip_discard(archive_);
            throw Error("Bad zip directory entry " + std::to_string(i) + " in " + repr(archive.string()));
        }
        names_.emplace_back(name);
    }
    // Built after names_ is complete: the keys view its strings. Later
    // duplicates overwrite earlier ones, as in Python's zipfile.
    for (std::size_t i = 0; i < names_.size(); ++i) index_[names_[i]] = i;
}

ZipReader::~ZipReader() {
    if (archive_ != nullptr) zip_discard(archive_);
}

// The moved-from reader is left with a null archive, so its destructor discards nothing.
ZipReader::ZipReader(ZipReader&& other) noexcept
    : path_(std::move(other.path_)),
      archive_(std::exchange(other.archive_, nullptr)),
      names_(std::move(other.names_)),
      index_(std::move(other.index_)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
    if (this != &other) {
        // The archive held so far is discarded before taking the other's, so it is not leaked.
        if (archive_ != nullptr) zip_discard(archive_);
        path_ = std::move(other.path_);
        archive_ = std::exchange(other.archive_, nullptr);
        names_ = std::move(other.names_);
        index_ = std::move(other.index_);
    }
    return *this;
}

bool ZipReader::contains(std::string_view name) const { return index_.contains(name); }

fs::path ZipReader::extract(std::string_view name, const fs::path& target_dir, const ExtractLimits& limits) {
    auto found = index_.find(name);
    // The lookup happens before the target directory is created, so a missing name creates
    // nothing.
    if (found == index_.end()) throw py::KeyError("There is no item named " + repr(name) + " in the archive");
    Target target(target_dir);
    Budget budget{limits};
    std::vector<char> buffer(CHUNK);
    return extract_index(found->second, target, budget, buffer);
}

std::vector<std::string> ZipReader::extract_all(const fs::path& target_dir, const ExtractLimits& limits,
                                                const std::set<std::string, std::less<>>& skip) {
    // Counts every name, duplicates and skipped ones included, before any directory is made.
    if (names_.size() > limits.max_members)
        throw LimitError(repr(path_.filename().string()) + " holds " + std::to_string(names_.size()) +
                         " members, more than the limit of " + std::to_string(limits.max_members));
    Target target(target_dir);
    Budget budget{limits};
    std::vector<char> buffer(CHUNK);
    std::vector<std::string> written;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (skip.contains(names_[i])) continue;
        const fs::path output = extract_index(i, target, budget, buffer);
        // Directory entries are left out. The path listed is the cleaned one relative to the
        // target, not the raw member name.
        if (!names_[i].ends_with('/')) written.push_back(output.lexically_relative(target.canonical).generic_string());
    }
    return written;
}

fs::path ZipReader::extract_index(std::uint64_t index, Target& target, Budget& budget, std::vector<char>& buffer) {
    budget.check_stop(path_);
    const std::string& name = names_[index];
    const bool is_dir = name.ends_with('/');
    std::vector<std::string> parts = clean_parts(name);

    fs::path relative;
    for (const auto& part : parts) relative /= part;
    // A name whose parts are all dropped (such as "../") maps to the target itself. That is fine
    // for a directory entry but raises EISDIR for a file.
    const fs::path output = parts.empty() ? target.canonical : target.canonical / relative;
    if (parts.empty()) {
        if (is_dir) return output;
        raise_os(EISDIR, output);
    }
    // The walk below never follows a link; this also refuses a path whose
    // directories resolve outside the target through one already there. The
    // leaf is left out: a file replaces it and a directory refuses it.
    std::error_code failed;
    // weakly_canonical follows links that already exist, which is what lets this check catch a
    // link placed earlier.
    fs::path resolved = fs::weakly_canonical(output.parent_path(), failed);
    if (failed) raise_os(failed.value(), output.parent_path());
    if (!py::posixpath::is_within(target.canonical.native(), resolved.native())) raise_symlink(output.parent_path());

    // Opens every part but the leaf.
    UniqueFd dir = target.open_dirs(parts, parts.size() - 1);
    const char* leaf = parts.back().c_str();

    if (is_dir) {
        // An existing entry is accepted only when it is a real directory. A link raises the
        // symlink error and any other kind raises EEXIST.
        if (::mkdirat(dir.get(), leaf, 0777) < 0) {
            int err = errno;
            struct stat st;
            if (err != EEXIST || ::fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) < 0) raise_os(err, output);
            if (S_ISLNK(st.st_mode)) raise_symlink(output);
            if (!S_ISDIR(st.st_mode)) raise_os(EEXIST, output);
        }
        return output;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    // Encryption and compression method are checked from the directory before opening, so such
    // members fail before any temporary file exists.
    if (zip_stat_index(archive_, index, 0, &st) < 0) raise_member(zip_get_error(archive_), name);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw Error("File " + repr(name) + " is encrypted, password required for extraction");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
        throw Error("That compression method is not supported (compression type " + std::to_string(st.comp_method) +
                    ", member " + repr(name) + ")");

    zip_file_t* opened = zip_fopen_index(archive_, index, 0);
    if (opened == nullptr) raise_member(zip_get_error(archive_), name);
    ZipFile source{opened};

    // Written under a temporary name and renamed into place, so a reader never
    // sees a half-written member under its final name.
    std::string partial;
    UniqueFd out;
    // O_EXCL with O_NOFOLLOW only ever creates a new file, never reuses one or writes through a
    // link. On EEXIST a fresh name is drawn, up to 101 tries in all.
    for (int attempt = 0; out.get() < 0; ++attempt) {
        partial = temp_name(parts.back());
        out =
            UniqueFd(::openat(dir.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && (errno != EEXIST || attempt == 100)) raise_os(errno, output.parent_path() / partial);
    }
    // Removes the temporary file when anything throws after it was created. `partial` outlives
    // this guard, so the reference stays valid.
    struct Cleanup {
        int dir;
        const std::string& name;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::unlinkat(dir, name.c_str(), 0);
        }
    } cleanup{dir.get(), partial};

    for (;;) {
        budget.check_stop(path_);
        zip_int64_t got = zip_fread(source.file, buffer.data(), buffer.size());
        if (got < 0) raise_member(zip_file_get_error(source.file), name);
        if (got == 0) break;
        auto size = static_cast<std::uint64_t>(got);
        // Written as a subtraction so written + size cannot overflow; written never exceeds the
        // maximum. With 100 bytes of budget left, a 256 KiB chunk throws before anything of it is
        // written.
        if (size > budget.limits.max_total_bytes - budget.written)
            throw LimitError("Extracting " + repr(name) + " from " + repr(path_.filename().string()) +
                             " exceeds the limit of " + std::to_string(budget.limits.max_total_bytes) + " bytes");
        budget.written += size;
        os::write_all(out.get(), std::string_view(buffer.data(), size), output.string());
    }
    // Closing before the rename lets a failed close fail the member instead of leaving a possibly
    // incomplete file in place.
    os::close_or_raise(out, output.string());
    // The rename replaces a file already at the leaf. It fails for a directory there, and the
    // temporary file is then removed.
    if (::renameat(dir.get(), partial.c_str(), dir.get(), leaf) < 0) raise_os(errno, output);
    // The file now has its final name, so the guard must not unlink anything.
    cleanup.armed = false;
    return output;
}

} // namespace tevik::zip
