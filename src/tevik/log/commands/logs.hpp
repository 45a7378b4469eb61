#pragma once
// The `logs` command of the tevik command line: `tevik logs view` opens a result archive, or
// with --liveview a running job's run directory, in the browser through one local server;
// `tevik logs list` only points at `view`.
//
//   logs::load();                  // logging configuration and console handler, once
//   cli::Host host("tevik");
//   host.add<LogsCommand>();
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/cli/base.hpp"
#include "tevik/log/commands/browser.hpp"
#include "tevik/logging/handler.hpp"
#include "tevik/logging/logger.hpp"

namespace tevik::log::commands {

inline constexpr std::string_view CFG_LOGS_SERVER_HOST = "logs.server.host";
inline constexpr std::string_view CFG_LOGS_SERVER_PORT = "logs.server.port";
inline constexpr std::string_view DEFAULT_LOGS_SERVER_HOST = "localhost";
inline constexpr std::int64_t DEFAULT_LOGS_SERVER_PORT = 0;
inline constexpr std::array<std::string_view, 2> LOCALHOST_NAMES{"localhost", "127.0.0.1"};
// The optional upload subcommand comes from a module this build does not have. Kept as the
// command declares it: SUBCOMMANDS would take that subcommand when this is true.
inline constexpr bool INTERNAL = false;

// Applies the package's LOGGING configuration and, unless its tevik.log.commands entry
// propagates, gives the logs logger a console handler (stderr, INFO, bare messages). Runs
// once per process; every entry point of the command calls it.
void load();

// The logger "tevik.log.commands.logs": every console line of the command.
logging::Logger& logs_logger();
// The console handler added by load(), or none.
std::shared_ptr<logging::Handler> logs_handler();

// Where the hard limit of open files leaves less room than the viewer's bounds take, the
// follows keep at least this many (one client's) and the connections at least this many, or
// the viewer says at start that the limit is too low for it.
inline constexpr std::size_t MIN_SHARED_FOLLOWS = 16;
inline constexpr std::size_t MIN_SHARED_CONNECTIONS = 64;

// How the descriptors that the limit of open files leaves beside the rest of the viewer
// (`room`) are shared out between the connections (one each, `connections` at most) and the
// follows (`per_follow` each, at least one; `follows` at most): all of them where they fit;
// else the follows take their part of the room in proportion to what they would take at
// their bound, at least MIN_SHARED_FOLLOWS (all, when fewer are wanted) beside at least
// MIN_SHARED_CONNECTIONS connections, and the connections take the rest. Where even the least
// of both does not fit (`fits` false), the connections take their least first, so that pages
// are served, and the follows what is left.
//     share_descriptors(329, 1024, 256, 3) == {.connections = 188, .follows = 47, .fits = true}
//     share_descriptors(100, 1024, 256, 3) == {.connections = 64, .follows = 12, .fits = false}
struct DescriptorShare {
    std::size_t connections = 0;
    std::size_t follows = 0;
    bool fits = true;
};
DescriptorShare share_descriptors(std::size_t room, std::size_t connections, std::size_t follows,
                                  std::size_t per_follow);

// The URL the viewer is announced at: `displayed_url` when not empty, else "http://", the
// `hostname` when not empty (else ViewSubcommand::_guess_hostname(host)), ":", port, "/".
std::string viewer_url(const std::string& displayed_url, const std::string& hostname, const std::string& host,
                       std::int64_t port);

class ViewSubcommand : public cli::Subcommand {
public:
    static constexpr std::string_view name = "view";
    static constexpr std::string_view help = "open and view log archives in browser";
    static constexpr std::string_view usage = "{prog} [archive] [options]";
    static const std::string description;

    // Adds the options; --host and --port take their defaults from the configuration store now.
    explicit ViewSubcommand(const cli::SubcommandInfo& info);

    // Chooses the archive (or run directory), listens, announces the URL, builds the local
    // server, opens the browser, in live mode posts the address to --callback-url, and serves
    // until Ctrl-C (or SIGTERM, or SIGHUP when the terminal goes), then removes its extraction
    // folder without waiting for the requests that were running. Every failure reaches the host.
    void run(const cli::Options& args) override;

    // The host name for the URL: "localhost" and "127.0.0.1" as they are, else the fully
    // qualified name of `host` when that name resolves, else `host`. Never fails.
    static std::string _guess_hostname(const std::string& host);
    // The outward IPv4 address: the local address of the route towards the outside, else
    // "127.0.0.1". OSError only when no socket can be made.
    static std::string _guess_ip();
    // Tells the job's CI service where the live viewer listens: one POST of {host, port,
    // job_uid} as JSON, with the header `authorization` carrying the token when there is one
    // (never logged), 15 s for connecting and for each wait for the reply, the reply ignored.
    // A failed request raises OSError.
    static void _post_host_port_to_quillan(const std::string& host, std::int64_t port, const std::string& callback_url,
                                           const std::optional<std::string>& callback_token,
                                           const std::string& job_uid);
    static void _open_browser(const std::string& url);
};

class ListSubcommand : public cli::Subcommand {
public:
    static constexpr std::string_view name = "list";
    static constexpr std::string_view help = "list all log archives";
    static constexpr std::string_view description =
        "\nlist all archives stored in standard known archive locations.\n    ";

    explicit ListSubcommand(const cli::SubcommandInfo& info);
    void run(const cli::Options& args) override;
};

class LogsCommand : public cli::CommandWithSubcommands {
public:
    static constexpr std::string_view name = "logs";
    static constexpr std::string_view help = "command enabling log archive viewing in local browser";
    static const std::array<cli::SubcommandEntry, 2> SUBCOMMANDS;
    // Declared for the command-line host, whose business its meaning is; the host here reads none.
    static constexpr std::string_view SUBCMDS_ENTRYPOINT = "";
};

} // namespace tevik::log::commands
