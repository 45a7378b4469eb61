/*
 * Picks a command that opens a URL in a browser and starts it beside the viewer. choose_browser
 * takes a launcher text from the environment or the configuration, split shell-style; failing
 * that, it tries the macOS opener, the WSL launcher, then the Linux openers in order. open_browser
 * appends the URL, warns instead of starting anything when there is no launcher or no display, and
 * logs a failed start rather than raising it.
 */
#include "tevik/log/commands/browser.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <optional>

#include "tevik/config/store.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/os/child.hpp"
#include "tevik/py/shlex.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log::commands {

namespace {

// Unset gives none, but a set, empty variable gives an empty string, which choose_browser treats
// differently.
std::optional<std::string> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // Used only for the log line; the spawned command keeps its words separate.
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace

std::string platform_system() {
    struct utsname names {};
    // An empty name matches no platform check, so detection falls to the search-path lookups.
    if (::uname(&names) != 0) return {};
    return names.sysname;
}

BrowserChoice choose_browser(std::string_view system) {
    const auto configured = config::get(CFG_LOGS_BROWSER);
    const auto from_environment = environment(BROWSER_ENV_VAR);
    // A set $BROWSER wins even when empty: the configured value is then ignored and the platform
    // defaults below apply.
    const std::optional<std::string> text = from_environment ? from_environment : configured;
    if (text && !text->empty()) return {py::shlex::split(*text), false};

    if (py::lower(system) == "darwin") return {{std::string(BROWSER_MACOS_DEFAULT)}, false};
    // Only cmd.exe is looked up; finding it on the search path is taken to mean WSL.
    if (!os::which(WSL_BROWSER_DEFAULT.front()).empty())
        return {{WSL_BROWSER_DEFAULT.begin(), WSL_BROWSER_DEFAULT.end()}, false};
    for (const auto name : KNOWN_LINUX_BROWSER_OPENER) {
        if (os::which(name).empty()) continue;
        const auto display = environment(DISPLAY_ENV_VAR);
        // The first opener found wins; an unset or empty DISPLAY marks the choice no_display.
        return {{std::string(name)}, !display || display->empty()};
    }
    // Nothing found: an empty command with no_display false.
    return {};
}

void open_browser(const std::string& url) {
    // Its lines are the logs command's console lines.
    const auto logger = logging::getLogger("tevik.log.commands.logs");
    const BrowserChoice choice = choose_browser(platform_system());
    if (choice.no_display) {
        logger->warning(
            "Cannot automatically start your browser: X-forwarding is not enabled for your session. "
            "\nNavigate to the above url manually in your preferred browser.");
        return;
    }
    if (choice.command.empty()) {
        logger->warning(
            "Could not find browser executable to open the above url automatically. Refer to "
            "documentation for proper settings and customizations.\nFor now, navigate to the url "
            "manually in your preferred browser.");
        return;
    }
    auto command = choice.command;
    command.push_back(url);
    const std::string shown = joined(command);
    logger->debug("Opening browser: %s", shown);
    try {
        os::spawn_detached(command);
    } catch (const std::exception& error) {
        logger->error("Failed to open your browser using command: %s,\nCaught Exception: %s", shown,
                      std::string(error.what()));
    }
}

} // namespace tevik::log::commands
