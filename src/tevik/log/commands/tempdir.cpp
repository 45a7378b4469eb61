#include "tevik/log/commands/tempdir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "tevik/os/directory.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;

// The owner's record beside its directory NAME: NAME.lock.
constexpr std::string_view kLockSuffix = ".lock";

// The directory with its contents, links never followed, then its lock file.
void remove_directory(const std::string& name, std::error_code& error) {
    fs::remove_all(name, error);
    if (!error) ::unlink((name + std::string(kLockSuffix)).c_str());
}

// Directories still alive at exit are removed by the exit hook, each only by the process
// that made it (a forked child that exits leaves its parent's alone). Never destroyed, so
// the hook and late destructors (pool jobs, static owners) always find it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, pid_t> names;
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
        if (it->second != self) {
            ++it;
            continue;
        }
        std::error_code ignored;
        remove_directory(it->first, ignored);
        it = r.names.erase(it);
    }
}

void register_directory(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names[name] = ::getpid();
}

void unregister_directory(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names.erase(name);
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
    register_directory(name_);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (removed_) return;
    std::error_code ignored;
    remove_directory(name_, ignored);
    unregister_directory(name_);
}

void TemporaryDirectory::cleanup() {
    if (removed_) return;
    std::error_code error;
    remove_directory(name_, error);
    if (error) py::raise_os_error(error.value(), name_);
    removed_ = true;
    unregister_directory(name_);
    owner_.reset();
}

std::vector<std::string> remove_stale_directories(const std::string& parent, std::string_view prefix) {
    std::vector<std::string> removed;
    std::vector<std::string> names;
    try {
        names = os::list_directory(parent);
    } catch (const py::OSError&) {
        return removed;
    }
    const uid_t self = ::geteuid();
    for (const auto& entry : names) {
        if (!entry.starts_with(prefix) || entry.ends_with(kLockSuffix)) continue;
        const std::string path = py::posixpath::join(parent, entry);
        struct stat directory {};
        if (::lstat(path.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) || directory.st_uid != self) continue;
        const std::string lock = path + std::string(kLockSuffix);
        const os::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue; // no owner on record: nothing proves it gone
        struct stat record {};
        if (::fstat(fd.get(), &record) != 0 || !S_ISREG(record.st_mode) || record.st_uid != self) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its owner runs
        std::error_code error;
        remove_directory(path, error);
        if (!error) removed.push_back(path);
    }
    return removed;
}

} // namespace tevik::log::commands
