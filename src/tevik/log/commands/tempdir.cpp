#include "tevik/log/commands/tempdir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "tevik/os/directory.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;

// The owner's record beside its directory NAME: NAME.lock.
constexpr std::string_view kLockSuffix = ".lock";

// What mkostemp puts in place of the template's "XXXXXX": six letters or digits.
constexpr std::string_view kUnique = "XXXXXX";

// Whether `entry` is a name that a TemporaryFile with `prefix` takes: the prefix and six letters
// or digits, nothing more; never a save's file, whose name ends in ".log".
bool temporary_file_name(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kUnique.size()) return false;
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), alnum);
}

// The directory with its contents, links never followed, then its lock file.
void remove_directory(const std::string& name, std::error_code& error) {
    fs::remove_all(name, error);
    if (!error) ::unlink((name + std::string(kLockSuffix)).c_str());
}

// Directories and files still alive at exit are removed by the exit hook, each only by the
// process that made it (a forked child that exits leaves its parent's alone). Never destroyed,
// so the hook and late destructors (pool jobs, static owners) always find it.
struct Registered {
    pid_t owner;
    bool directory;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Registered> names;
};

void remove_registered();

Registry& registry() {
    static Registry* const instance = [] {
        auto* r = new Registry;
        std::atexit(remove_registered);
        return r;
    }();
    return *instance;
}

void remove_registered() {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    const pid_t self = ::getpid();
    for (auto it = r.names.begin(); it != r.names.end();) {
        if (it->second.owner != self) {
            ++it;
            continue;
        }
        std::error_code ignored;
        if (it->second.directory)
            remove_directory(it->first, ignored);
        else
            ::unlink(it->first.c_str());
        it = r.names.erase(it);
    }
}

void register_name(const std::string& name, bool directory) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names[name] = {::getpid(), directory};
}

void unregister_name(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names.erase(name);
}

// Removes the file `name` unless the exit hook has removed it already: the name may be another
// file's by then.
void remove_registered_file(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    if (r.names.erase(name) > 0) ::unlink(name.c_str());
}

// Renames the registered file `from` to `to` and forgets it: 0, or rename's errno. Under the
// registry's lock, so that the exit hook never removes a name that was renamed away.
int rename_registered_file(const std::string& from, const std::string& to) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    if (!r.names.contains(from)) return ENOENT; // removed at exit meanwhile
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    r.names.erase(from);
    return 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entries `prefix`* of `parent` that our own user owns and that are of the file type `type`
// (S_IFDIR, S_IFREG) as they stand, links never followed, with that status; none when `parent`
// cannot be read.
std::vector<std::pair<std::string, struct stat>> own_entries(const std::string& parent, std::string_view prefix,
                                                             mode_t type) {
    std::vector<std::pair<std::string, struct stat>> found;
    std::vector<std::string> names;
    try {
        names = os::list_directory(parent);
    } catch (const py::OSError&) {
        return found;
    }
    const uid_t self = ::geteuid();
    for (const auto& entry : names) {
        if (!entry.starts_with(prefix)) continue;
        std::string path = py::posixpath::join(parent, entry);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || (status.st_mode & S_IFMT) != type || status.st_uid != self) continue;
        found.emplace_back(std::move(path), status);
    }
    return found;
}

} // namespace

std::string temporary_parent() {
    std::error_code error;
    fs::path parent = fs::temp_directory_path(error);
    if (error) parent = "/tmp";
    return fs::absolute(parent).string();
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
    std::string stem = temporary_parent();
    if (!stem.ends_with('/')) stem += '/';
    stem.append(prefix).append("XXXXXX");
    for (int attempt = 0;; ++attempt) {
        std::string lock = stem + std::string(kLockSuffix);
        std::vector<char> buffer(lock.begin(), lock.end());
        buffer.push_back('\0');
        os::UniqueFd fd(::mkostemps(buffer.data(), static_cast<int>(kLockSuffix.size()), O_CLOEXEC));
        if (!fd) py::raise_os_error(errno, lock);
        lock = buffer.data();
        // Locked before the directory exists, so a sweep never finds the directory unowned.
        if (os::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
            const int error = errno;
            ::unlink(lock.c_str());
            py::raise_os_error(error, lock);
        }
        // A sweep that found the lock file unlocked and without its directory first removes it,
        // which the link count then shows: another name is taken.
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            const int error = errno;
            ::unlink(lock.c_str());
            py::raise_os_error(error, lock);
        }
        if (status.st_nlink == 0) {
            if (attempt == 100) py::raise_os_error(ENOENT, lock);
            continue;
        }
        std::string name = lock.substr(0, lock.size() - kLockSuffix.size());
        if (::mkdir(name.c_str(), 0700) == 0) {
            name_ = std::move(name);
            owner_ = std::move(fd);
            break;
        }
        const int error = errno;
        ::unlink(lock.c_str());
        if (error != EEXIST || attempt == 100) py::raise_os_error(error, name);
    }
    register_name(name_, true);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (removed_) return;
    std::error_code ignored;
    remove_directory(name_, ignored);
    unregister_name(name_);
}

void TemporaryDirectory::cleanup() {
    if (removed_) return;
    std::error_code error;
    remove_directory(name_, error);
    if (error) py::raise_os_error(error.value(), name_);
    removed_ = true;
    unregister_name(name_);
    owner_.reset();
}

TemporaryFile::TemporaryFile(const std::string& parent, std::string_view prefix) {
    std::string stem = parent;
    if (!stem.ends_with('/')) stem += '/';
    stem.append(prefix).append(kUnique);
    for (int attempt = 0;; ++attempt) {
        std::string name = stem;
        os::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW)); // O_EXCL and 0600
        if (!fd) py::raise_os_error(errno, parent);
        // Locked at once. A sweep that found it unlocked first removes it, which the link count
        // then shows: another name is taken.
        if (os::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            py::raise_os_error(error, name);
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            py::raise_os_error(error, name);
        }
        if (status.st_nlink > 0) {
            name_ = std::move(name);
            fd_ = std::move(fd);
            break;
        }
        if (attempt == 100) py::raise_os_error(ENOENT, name);
    }
    register_name(name_, false);
}

TemporaryFile::~TemporaryFile() {
    if (!name_.empty()) remove_registered_file(name_);
}

os::UniqueFd TemporaryFile::rename_to(const std::string& path) {
    if (const int error = rename_registered_file(name_, path)) py::raise_os_error(error, path);
    name_.clear();
    return std::move(fd_);
}

std::vector<std::string> remove_stale_directories(const std::string& parent, std::string_view prefix) {
    std::vector<std::string> removed;
    for (const auto& [path, directory] : own_entries(parent, prefix, S_IFDIR)) {
        const std::string lock = path + std::string(kLockSuffix);
        const os::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue; // no owner on record: nothing proves it gone
        struct stat record {};
        if (::fstat(fd.get(), &record) != 0 || !S_ISREG(record.st_mode) || record.st_uid != directory.st_uid) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its owner runs
        std::error_code error;
        remove_directory(path, error);
        if (!error) removed.push_back(path);
    }
    return removed;
}

std::vector<std::string> remove_stale_locks(const std::string& parent, std::string_view prefix) {
    std::vector<std::string> removed;
    for (const auto& [path, named] : own_entries(parent, prefix, S_IFREG)) {
        if (!path.ends_with(kLockSuffix)) continue;
        const std::string directory = path.substr(0, path.size() - kLockSuffix.size());
        if (!temporary_file_name(py::posixpath::basename(directory), prefix)) continue;
        const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its owner runs
        // Looked at under the lock, which an owner takes before it makes its directory.
        struct stat status {};
        if (::lstat(directory.c_str(), &status) == 0 || errno != ENOENT) continue;
        // Still the file looked at, under the name: nothing else is removed by it.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd.get(), &held) != 0 || !same_file(held, named)) continue;
        if (::lstat(path.c_str(), &now) != 0 || !same_file(now, held)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

std::vector<std::string> remove_stale_files(const std::string& parent, std::string_view prefix) {
    std::vector<std::string> removed;
    for (const auto& [path, named] : own_entries(parent, prefix, S_IFREG)) {
        if (!temporary_file_name(py::posixpath::basename(path), prefix)) continue;
        const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its writer runs
        // Still the file looked at, under the name: nothing else is removed by it.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd.get(), &held) != 0 || !same_file(held, named)) continue;
        if (::lstat(path.c_str(), &now) != 0 || !same_file(now, held)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

} // namespace tevik::log::commands
