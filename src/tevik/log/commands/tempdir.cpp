#include "tevik/log/commands/tempdir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "tevik/py/errors.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;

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
        fs::remove_all(it->first, ignored);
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

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
    std::error_code error;
    fs::path parent = fs::temp_directory_path(error);
    if (error) parent = "/tmp";
    std::string pattern = fs::absolute(parent).string();
    if (!pattern.ends_with('/')) pattern += '/';
    pattern.append(prefix).append("XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) py::raise_os_error(errno, pattern);
    name_ = buffer.data();
    register_directory(name_);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (removed_) return;
    std::error_code ignored;
    fs::remove_all(name_, ignored);
    unregister_directory(name_);
}

void TemporaryDirectory::cleanup() {
    if (removed_) return;
    std::error_code error;
    fs::remove_all(name_, error);
    if (error) py::raise_os_error(error.value(), name_);
    removed_ = true;
    unregister_directory(name_);
}

} // namespace tevik::log::commands
