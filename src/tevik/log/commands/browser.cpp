#include "tevik/log/commands/browser.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tevik/config/store.hpp"
#include "tevik/log/commands/logs.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/shlex.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

extern char** environ;

namespace tevik::log::commands {

namespace {

std::optional<std::string> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

} // namespace

std::string platform_system() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return names.sysname;
}

std::string which(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos)
        return is_executable_file(std::string(name)) ? std::string(name) : std::string();
    const std::string search = environment("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (start <= search.size()) {
        auto end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string dir = search.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current directory: a launcher planted there must not run.
        if (dir.empty()) continue;
        const std::string candidate = py::posixpath::join(dir, name);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

int spawn_detached(const std::vector<std::string>& command) {
    if (command.empty()) throw py::ValueError("no command to start");
    const std::string& program = command.front();
    const std::string path = which(program);
    if (path.empty()) {
        const bool exists = program.find('/') != std::string::npos && ::access(program.c_str(), F_OK) == 0;
        py::raise_os_error(exists ? EACCES : ENOENT, program);
    }

    SpawnSetup setup;
    // Only the standard streams go to the launcher: never the listening socket.
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) py::raise_os_error(error, program);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
        py::raise_os_error(error, program);
    // Not waited for by the viewer, but reaped when it ends, so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return pid;
}

BrowserChoice choose_browser(std::string_view system) {
    const auto configured = config::get(CFG_LOGS_BROWSER);
    const auto from_environment = environment(BROWSER_ENV_VAR);
    const std::optional<std::string> text = from_environment ? from_environment : configured;
    if (text && !text->empty()) return {py::shlex::split(*text), false};

    if (py::lower(system) == "darwin") return {{std::string(BROWSER_MACOS_DEFAULT)}, false};
    if (!which(WSL_BROWSER_DEFAULT.front()).empty())
        return {{WSL_BROWSER_DEFAULT.begin(), WSL_BROWSER_DEFAULT.end()}, false};
    for (const auto name : KNOWN_LINUX_BROWSER_OPENER) {
        if (which(name).empty()) continue;
        const auto display = environment(DISPLAY_ENV_VAR);
        return {{std::string(name)}, !display || display->empty()};
    }
    return {};
}

void open_browser(const std::string& url) {
    auto& logger = logs_logger();
    const BrowserChoice choice = choose_browser(platform_system());
    if (choice.no_display) {
        logger.warning(
            "Cannot automatically start your browser: X-forwarding is not enabled for your session. "
            "\nNavigate to the above url manually in your preferred browser.");
        return;
    }
    if (choice.command.empty()) {
        logger.warning(
            "Could not find browser executable to open the above url automatically. Refer to "
            "documentation for proper settings and customizations.\nFor now, navigate to the url "
            "manually in your preferred browser.");
        return;
    }
    auto command = choice.command;
    command.push_back(url);
    const std::string shown = joined(command);
    logger.debug("Opening browser: %s", shown);
    try {
        spawn_detached(command);
    } catch (const std::exception& error) {
        logger.error("Failed to open your browser using command: %s,\nCaught Exception: %s", shown,
                     std::string(error.what()));
    }
}

} // namespace tevik::log::commands
