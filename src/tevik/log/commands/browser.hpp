#pragma once
// Opening the viewer's URL in the user's browser: the launcher comes from $BROWSER, else the
// configuration key logs.browser, else the platform (macOS "open", WSL's cmd.exe, the Linux
// openers). The launcher runs beside the viewer; it is not waited for, but it is reaped.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tevik::log::commands {

inline constexpr std::string_view CFG_LOGS_BROWSER = "logs.browser";
inline constexpr std::string_view DISPLAY_ENV_VAR = "DISPLAY";
inline constexpr std::string_view BROWSER_ENV_VAR = "BROWSER";
inline constexpr std::string_view BROWSER_MACOS_DEFAULT = "open";
inline constexpr std::array<std::string_view, 3> WSL_BROWSER_DEFAULT{"cmd.exe", "/C", "start"};
inline constexpr std::array<std::string_view, 4> KNOWN_LINUX_BROWSER_OPENER{"sensible-browser", "xdg-open",
                                                                            "x-www-browser", "gnome-open"};

// The launcher command before the URL is appended. `no_display` is set when a Linux opener
// was found but there is no X display to show a browser on.
struct BrowserChoice {
    std::vector<std::string> command;
    bool no_display = false;
};

// Reads $BROWSER (set, even empty, it wins), logs.browser, $PATH and $DISPLAY. `system` is
// the operating system's name as uname reports it ("Linux", "Darwin"). ValueError when the
// launcher text cannot be split (an unclosed quote).
BrowserChoice choose_browser(std::string_view system);

// The operating system's name ("Linux", "Darwin").
std::string platform_system();

// Chooses the launcher for this platform and starts it on `url`; every outcome is logged on
// the logs command's logger. Only a launcher text that cannot be split raises.
void open_browser(const std::string& url);

} // namespace tevik::log::commands
