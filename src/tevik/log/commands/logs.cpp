#include "tevik/log/commands/logs.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tevik/config/store.hpp"
#include "tevik/http/server.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/log/commands/deskserver.hpp"
#include "tevik/log/commands/logsave.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/log/commands/tempdir.hpp"
#include "tevik/logging/config.hpp"
#include "tevik/logging/percent.hpp"
#include "tevik/net/post.hpp"
#include "tevik/net/socket.hpp"
#include "tevik/os/descriptors.hpp"
#include "tevik/os/status.hpp"
#include "tevik/os/stopsignals.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/value.hpp"
#include "tevik/reporter/client.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {

namespace {

constexpr std::string_view kViewDescription =
    "\nOpens tevik generated archive zip files and host them through HTTP server.\n\nBehavior:\n    - List all "
    "archives stored in standard known archive locations in reverse \n      order on webpage.\n    - Click to "
    "view detail results of an archive.\n    - set environment variable $%s to your browser executable to "
    "force using\n      your provided browser\n\nExamples:\n    # opens the archive list page\n    $ tevik "
    "logs view\n\n    # opens the last generated archive file\n    $ tevik logs view --latest\n    ";

// A line break, 80 dashes, a line break.
constexpr std::string_view kRule =
    "\n--------------------------------------------------------------------------------\n";

// text % value, for the texts written in that form.
std::string fill(std::string_view text, std::string_view value) {
    return logging::percent_format(text, Json(std::string(value)));
}

std::shared_ptr<logging::Handler>& handler_slot() {
    static std::shared_ptr<logging::Handler> handler;
    return handler;
}

// The callback's bound on connecting and on every wait for the reply.
constexpr std::chrono::seconds kCallbackTimeout{15};
// The callback's bound on the whole request: a peer that trickles its reply a byte at a time
// passes every wait, and the viewer would not serve until it ended.
constexpr std::chrono::seconds kCallbackTotalTime{30};

// Descriptors that a job of the pool holds at most at once: an extraction holds the zip, the
// extraction folder, the folder it writes in (and, while it opens the next, that one) and
// the member it writes.
constexpr std::size_t kJobDescriptors = 5;

std::string grouped(std::size_t value) { return py::grouped(static_cast<std::int64_t>(value)); }

// How the limit of open files fits the viewer: the limit in force, what the viewer would hold
// at its bounds (`wanted`), `others` of them for the rest of the viewer, and how the
// connections and the follows share what the limit leaves beside those.
struct DescriptorFit {
    std::size_t limit = 0;
    std::size_t wanted = 0;
    std::size_t others = 0;
    std::size_t connections = 0;
    std::size_t follows = 0;
    DescriptorShare share;
};

// Raises the limit of open files to what the viewer may hold at once, where the hard limit
// allows: what it holds now and `to_open` more, the files that replies hold and serving's
// spare, the jobs of the pool, the connections and the follows at their bounds.
DescriptorFit fit_limit(std::size_t connections, std::size_t follows, std::size_t to_open) {
    DescriptorFit fit;
    fit.others = os::open_descriptors().value_or(0) + to_open + http::REPLY_FILES + http::SPARE_DESCRIPTORS +
                 runtime::pool_threads() * kJobDescriptors;
    fit.connections = connections;
    fit.follows = follows;
    fit.wanted = fit.others + connections + follows * TailingFile::DESCRIPTORS;
    fit.limit = os::raise_descriptor_limit(fit.wanted);
    fit.share = fit.limit >= fit.wanted ? DescriptorShare{connections, follows, true}
                                        : share_descriptors(fit.limit > fit.others ? fit.limit - fit.others : 0,
                                                            connections, follows, TailingFile::DESCRIPTORS);
    return fit;
}

// What to raise the limit to, and how.
std::string raise_advice(std::size_t wanted) {
    return "Raise the limit (`ulimit -n " + std::to_string(wanted) +
           "` in the shell that starts the viewer; past the hard limit that `ulimit -Hn` shows, only root may) and "
           "start it again.";
}

// What the viewer serves under a limit of open files lower than its bounds take, and what to
// do where that is too little for it.
std::string limit_warning(const DescriptorFit& fit) {
    const auto& share = fit.share;
    const std::string too_low = "The limit of open files is " + grouped(fit.limit) + ": too low for ";
    const std::size_t least = std::min(fit.follows, MIN_SHARED_FOLLOWS);
    std::string text;
    if (share.fits) {
        const std::string bounds = fit.follows > 0 ? grouped(fit.follows) + " follows beside " : "";
        text = too_low + bounds + grouped(fit.connections) + " connections and the rest of the viewer.";
    } else {
        const std::size_t needs = fit.others + MIN_SHARED_CONNECTIONS + least * TailingFile::DESCRIPTORS;
        const std::string what = fit.follows > 0 ? "to follow " + grouped(least) + " files and logs beside " : "for ";
        text = too_low + "the viewer, which needs " + grouped(needs) + " " + what + grouped(MIN_SHARED_CONNECTIONS) +
               " connections.";
    }
    const std::string serves = "serves at most " + grouped(share.connections) + " connections at once.";
    if (fit.follows > 0) {
        const std::size_t per_client = std::min(share.follows, MAX_FOLLOWS_PER_CLIENT);
        text += " It follows at most " + grouped(share.follows) + " files and logs at once, and one client at most " +
                grouped(per_client) + ", and " + serves;
    } else {
        text += " It " + serves;
    }
    if (!share.fits) text += " " + raise_advice(fit.wanted);
    return text;
}

// A viewer that the limit leaves no connection would answer nothing: it fails instead, saying
// what to raise the limit to.
void fail_without_connections(const DescriptorFit& fit) {
    if (fit.share.connections > 0) return;
    throw py::Exception("The limit of open files is " + grouped(fit.limit) + ": too low for the viewer, which needs " +
                        grouped(fit.others + 1) + " to serve one connection. " + raise_advice(fit.wanted));
}

// Before the viewer is announced: a limit of open files that leaves it no connection fails
// the command then, and the soft limit is raised for what follows. Counted as fit_descriptors
// counts once the server is built, so that a viewer that passes here is not failed there: the
// listening socket and the archives the server registers (`archive` with those of the archive
// locations), each of which holds its extraction folder's lock open, are made after this.
void check_room_for_connections(bool liveview, const std::string& archive) {
    // A location that cannot be walked counts as holding none: the server's registration says
    // so itself once the viewer is announced.
    const std::size_t managed = managed_archives(archive, Unwalkable::holds_none).size();
    const std::size_t to_open = 1 + managed * TemporaryDirectory::DESCRIPTORS;
    fail_without_connections(fit_limit(http::Limits{}.max_connections, liveview ? MAX_FOLLOWS : 0, to_open));
}

// As the viewer starts serving: where the limit is lower than its bounds take, the
// connections and the follows share what it leaves (share_descriptors), and a warning says
// what the viewer serves then.
void fit_descriptors(LocalServer& server) {
    const auto fit =
        fit_limit(server.limits.max_connections, server.follow_descriptors() / TailingFile::DESCRIPTORS, 0);
    if (fit.limit >= fit.wanted) return;
    fail_without_connections(fit);
    server.limits.max_connections = fit.share.connections;
    server.fit_follows(fit.share.follows);
    logs_logger().warning("%s", limit_warning(fit));
}

// A run directory is served only while its job's reporter listens there: asked before the
// viewer is announced, so that a viewer that could never serve is not announced (nor a
// browser opened on it). The connection closes at once, before any request.
void check_reporter_listens(const std::string& run_dir) {
    reporter::ReportClient probe(py::posixpath::join(run_dir, std::string(reporter::SOCKET_NAME)));
    probe.connect(); // FileNotFoundError without a socket, "Connection refused" when nothing listens
    probe.close();
}

// Serves until a signal or the end of a live run. The requests that the stop cancelled may
// have left jobs on the pool: extractions among them stop, and the rest are not waited for
// beyond a short grace, so that the extraction folder goes and the process ends promptly.
void serve_to_the_end(LocalServer& server, int sock) {
    fit_descriptors(server);
    server.serve(sock);
    runtime::wind_down();
}

// Once serving has ended, a live server goes with the process rather than piece by piece: the
// test suite it keeps is millions of small pieces for a large run, whose freeing held the exit
// for seconds after Ctrl-C, while the process's end gives all of it back at once. Its folders
// and `tail` children go by their exit hooks, as they do for any that outlive their owner.
void keep_until_exit(std::unique_ptr<LocalServer> server) {
    static auto* const kept = new std::vector<std::unique_ptr<LocalServer>>; // never freed, on purpose
    kept->push_back(std::move(server));
}

} // namespace

DescriptorShare share_descriptors(std::size_t room, std::size_t connections, std::size_t follows,
                                  std::size_t per_follow) {
    const std::size_t wanted = connections + follows * per_follow;
    if (room >= wanted) return {connections, follows, true};
    const std::size_t least_follows = std::min(follows, MIN_SHARED_FOLLOWS);
    const std::size_t least_connections = std::min(connections, MIN_SHARED_CONNECTIONS);
    if (room < least_follows * per_follow + least_connections) {
        // Too little for both: pages are served first, and follow what is left.
        const std::size_t served = std::min(room, least_connections);
        return {served, std::min(least_follows, (room - served) / per_follow), false};
    }
    // The follows' part of the room, as they would take of all the bounds.
    const std::size_t shared =
        std::clamp(room * follows / wanted, least_follows, (room - least_connections) / per_follow);
    return {std::min(connections, room - shared * per_follow), shared, true};
}

// --- Module load ------------------------------------------------------------------------

void load() {
    static std::once_flag once;
    std::call_once(once, [] {
        const Json& config = settings::LOGGING();
        // A configuration without this entry is a broken package, not a choice.
        const Json& entry = config.at("loggers").at("tevik.log.commands");
        if (!entry.is_object()) throw py::TypeError("LOGGING['loggers']['tevik.log.commands'] is not a map");
        logging::dictConfig(config);
        const Json* propagate = py::find_key(entry, "propagate");
        if (propagate == nullptr || !py::truthy(*propagate)) {
            auto handler = std::make_shared<logging::StreamHandler>();
            handler->setLevel(logging::INFO);
            logs_logger().addHandler(handler);
            handler_slot() = handler;
        }
    });
}

logging::Logger& logs_logger() {
    static const auto logger = logging::getLogger("tevik.log.commands.logs");
    return *logger;
}

std::shared_ptr<logging::Handler> logs_handler() { return handler_slot(); }

std::string viewer_url(const std::string& displayed_url, const std::string& hostname, const std::string& host,
                       std::int64_t port) {
    if (!displayed_url.empty()) return displayed_url;
    const std::string name = hostname.empty() ? ViewSubcommand::_guess_hostname(host) : hostname;
    return "http://" + name + ":" + std::to_string(port) + "/";
}

// --- view ---------------------------------------------------------------------------------

const std::string ViewSubcommand::description = fill(kViewDescription, BROWSER_ENV_VAR);

ViewSubcommand::ViewSubcommand(const cli::SubcommandInfo& info) : cli::Subcommand(info) {
    load();
    const Json host = config::get(CFG_LOGS_SERVER_HOST, std::string(DEFAULT_LOGS_SERVER_HOST));
    const Json port = config::get(CFG_LOGS_SERVER_PORT, DEFAULT_LOGS_SERVER_PORT);

    parser.add_argument("archive")
        .optional()
        .metavar("[archive/runinfo_dir]")
        .help("Archive zip file or runinfo directory to open and view. ");
    parser.add_argument("--latest")
        .store_true()
        .help("If provided, open last archive file, else, open result list page.");
    parser.add_argument("--host").default_value(host).metavar("[host]").help(
        fill("Host interface to bind to.\nDefault to: %s", DEFAULT_LOGS_SERVER_HOST));
    parser.add_argument("--port").as_int().default_value(port).metavar("[port]").help(
        fill("Interface port to bind to.\n Default to: %s", std::to_string(DEFAULT_LOGS_SERVER_PORT)));
    parser.add_argument("--hostname").metavar("[hostname]").help("Displayed hostname for logviewer/liveview.");
    parser.add_argument("--displayed-url")
        .help("Displayed url for logviewer/liveview, for example, http://<hostname>:<port>");
    parser.add_argument("--reuse-port").store_true().help("Flag when set, reuses a TCL port in TIME_WAIT state");
    parser.add_argument("--no-browser")
        .dest("open_browser")
        .store_false()
        .help("Flag to turn off the default behavior of opening a new browser window.");
    parser.add_argument("--liveview").store_true().help("Flag to enable liveview.");
    parser.add_argument("--callback-url")
        .help("Specify quillan callback url for jenkins run. The request must end within 30 s.");
    parser.add_argument("--callback-token").help("Specify quillan token for jenkins run.");
    parser.add_argument("--job-uid").default_value("").help("Specify job_uid for quillan.");
    parser.add_argument("--keepalive").store_true().help("Keep log viewer server alive after the run finishes.");
}

void ViewSubcommand::run(const cli::Options& args) {
    // A stop signal from here until serving ends the start at its next step, and what it made
    // (the extraction folders and their lock files) goes as it unwinds: it ends the command at
    // once, with the signal's status, as one before this does.
    const os::StartStopSignals stop_signals;
    load();
    auto& logger = logs_logger();
    // Extraction folders, their lock files and the temporary files of saves of viewers that
    // ended without removing them (killed, or a core dump).
    for (const auto& stale : remove_stale_directories(temporary_parent(), TEMP_DIR_PREFIX))
        logger.debug("Removed the folder %s left by a viewer that no longer runs", stale);
    for (const auto& stale : remove_stale_locks(temporary_parent(), TEMP_DIR_PREFIX))
        logger.debug("Removed the lock file %s left by a viewer that no longer runs", stale);
    for (const auto& stale : remove_stale_files(std::string(SAVE_DIR), SAVE_TEMP_PREFIX))
        logger.debug("Removed the file %s left by a viewer that no longer runs", stale);
    os::stop_point();
    const bool liveview = args.get_bool("liveview");

    bool latest = args.get_bool("latest");
    std::string path;
    if (const auto archive = args.get_str("archive"); archive && !archive->empty()) {
        path = *archive;
        latest = true;
    } else {
        const auto found = find_all_archives(liveview);
        if (found.empty())
            throw py::Exception(std::string("No ") + (liveview ? "runinfo" : "result archive") + " file was found.");
        path = found.front();
    }
    path = py::posixpath::abspath(path);
    if (!os::exists(path)) throw py::FileNotFoundError(path);
    if (liveview) check_reporter_listens(path);
    check_room_for_connections(liveview, liveview ? "" : path);
    os::stop_point();
    logger.info("Logfile: %s", path);

    // The HTTP server's own lines only from one level above what the viewer logs, while it runs.
    const logging::RaisedAboveRoot quiet_http({http::logger_name});
    const std::string host = args.get_str("host").value_or("");
    std::int64_t port = args.get_int("port").value_or(0);
    // Its host's look-up, where a resolver is slow to answer, does not hold a stop signal.
    net::ListeningSocket sock = os::abandonable(
        [host, port, reuse = args.get_bool("reuse_port")] { return net::ListeningSocket(host, port, reuse); });
    if (port == 0) port = sock.port();

    const std::string url =
        viewer_url(args.get_str("displayed_url").value_or(""), args.get_str("hostname").value_or(""), host, port);
    os::stop_point();
    logger.info("\nView at: \n    %s", url);
    logger.info("\nPress Ctrl-C to exit");
    logger.info(kRule);
    os::stop_point();

    if (liveview) {
        auto server = std::make_unique<LocalServer>(
            LocalServer::Options{.runinfo_dir = path, .keep_alive = args.get_bool("keepalive")});
        os::stop_point();
        if (args.get_bool("open_browser")) _open_browser(url);
        if (const auto callback_url = args.get_str("callback_url"); callback_url && !callback_url->empty()) {
            os::stop_point();
            _post_host_port_to_quillan(_guess_ip(), port, *callback_url, args.get_str("callback_token"),
                                       args.get_str("job_uid").value_or(""));
        }
        serve_to_the_end(*server, sock.fd());
        keep_until_exit(std::move(server));
        return;
    }

    LocalServer server({.viewer = {.archive = Archive::create(path), .latest = latest}});
    os::stop_point();
    if (args.get_bool("open_browser")) _open_browser(url);
    serve_to_the_end(server, sock.fd());
    sock.close();
    logger.info("Bye...");
}

std::string ViewSubcommand::_guess_hostname(const std::string& host) {
    for (const auto name : LOCALHOST_NAMES)
        if (host == name) return host;
    try {
        // A resolver that is slow to answer does not hold a stop signal of the start.
        return os::abandonable([host] {
            const std::string name = net::fully_qualified_name(host);
            return net::resolves_ipv4(name) ? name : host;
        });
    } catch (const std::exception&) {
        return host;
    }
}

std::string ViewSubcommand::_guess_ip() { return net::outward_ipv4().value_or("127.0.0.1"); }

void ViewSubcommand::_post_host_port_to_quillan(const std::string& host, std::int64_t port,
                                                const std::string& callback_url,
                                                const std::optional<std::string>& callback_token,
                                                const std::string& job_uid) {
    http::Headers headers;
    if (callback_token && !callback_token->empty()) headers.emplace_back("authorization", *callback_token);
    Json body = Json::object();
    body["host"] = host;
    body["port"] = port;
    body["job_uid"] = job_uid;
    logs_logger().info("Post data back to quillan: %s", py::repr(body)); // the token stays unlogged
    net::post_json(callback_url, body, headers, kCallbackTimeout, kCallbackTotalTime);
}

void ViewSubcommand::_open_browser(const std::string& url) { open_browser(url); }

// --- list ---------------------------------------------------------------------------------

ListSubcommand::ListSubcommand(const cli::SubcommandInfo& info) : cli::Subcommand(info) { load(); }

void ListSubcommand::run(const cli::Options& /*args*/) {
    logs_logger().info("'tevik logs list' is deprecated. Please use 'tevik logs view' instead to view results");
}

const std::array<cli::SubcommandEntry, 2> LogsCommand::SUBCOMMANDS{cli::subcommand<ViewSubcommand>(),
                                                                   cli::subcommand<ListSubcommand>()};

} // namespace tevik::log::commands
