/*
 * The HTTP side of a log viewer over result archives: construct() fills the options, opens the
 * archive catalogue, registers one archive when the options name it, adds every route and then the
 * error middleware. Most routes go through a guard that looks up the result identifier (from the
 * path, else the registered archive's) and answers 404 when the catalogue lacks it; window guards
 * also hand the archive found to their handler. Each handler runs its steps under FailureRules,
 * through answer_or or failed_step, which turn a failure into a {"detail"} JSON reply; anything
 * that escapes them reaches error_middleware, which answers an HttpError with its own status and
 * everything else with 500.
 */
#include "tevik/log/commands/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/log/commands/logsave.hpp"
#include "tevik/log/commands/parser/logexecute.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/log/commands/utils.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/runtime/allocator.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/yaml/node.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::log::commands {

namespace posixpath = py::posixpath;
using http::Request;
using http::Response;
using parser::BaseResultsParser;
using parser::LogSection;
using runtime::answer_or;
using runtime::failed_step;
using runtime::Task;

namespace {

// Both the text logged and the detail replied by error_middleware for any failure that is not an
// HttpError.
constexpr const char* kInternalError = "Internal Server Error Occured";

// The API document's page: Swagger UI 3 from the front end's vendor directory.
constexpr const char* kSwaggerPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Log viewer API</title>
<link rel="stylesheet" href="/vendor/swagger-ui/swagger-ui.css">
<link rel="icon" type="image/png" href="/vendor/swagger-ui/favicon-32x32.png">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/vendor/swagger-ui/swagger-ui-bundle.js"></script>
<script src="/vendor/swagger-ui/swagger-ui-standalone-preset.js"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/api/doc/swagger.json",
    dom_id: "#swagger-ui",
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

// The text of a failure ("KeyError: 'x'" with `with_kind`). A failure that is no std::exception
// is rethrown: it reaches the error middleware, as past a catch of std::exception.
std::string text_of(const std::exception_ptr& failure, bool with_kind = false) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // With `with_kind`, py::describe gives the failure's kind before its text; without it,
        // only what() is returned.
        return with_kind ? py::describe(error) : std::string(error.what());
    }
}

// A parameter missing from the route's match gives an empty string; result_id_of then falls back
// to the registered archive.
std::string param(const Request& request, const std::string& name) {
    const auto found = request.match_info.find(name);
    return found == request.match_info.end() ? std::string() : found->second;
}

// A reader without results counts as not Robot Framework, so its windows are not refused.
bool is_robot(const BaseResultsParser& reader) { return reader.results && parser::is_robot_result(*reader.results); }

// The file `name` below `base`, or none for a name that could lead out of it: absolute, with
// "..", "//" or NUL, or resolving outside through a link.
std::optional<std::string> below(const std::string& base, const std::string& name) {
    // The name is refused before any join: "/etc/passwd", "a//b" and a name holding NUL all give
    // none here.
    if (name.empty() || name.front() == '/' || name.find("//") != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    // A ".." anywhere refuses the whole name: "a/../a" is refused although it would stay inside.
    for (const auto& part : py::split(name, "/"))
        if (part == "..") return std::nullopt;
    std::string path = posixpath::join(base, name);
    try {
        // The lexical checks cannot see links, so confine_path resolves the joined path; only its
        // OSError means outside, and any other failure goes on to the caller.
        confine_path(base, path);
    } catch (const py::OSError&) {
        return std::nullopt;
    }
    return path;
}

// A regular file only: a FIFO or a device would stall the loop.
void require_regular(int fd, const std::string& path) {
    // A nonzero code from not_regular_error becomes an OSError carrying that code and the path.
    if (const int error = os::not_regular_error(fd)) py::raise_os_error(error, path);
}

// The content type of both downloads (_download and log_save), so a browser saves the file rather
// than showing it.
constexpr std::string_view kForceDownload = "application/force-download";

// The file's base name as the attachment's name.
http::Headers attachment_headers(const std::string& path) {
    // Only the base name goes into the header: "/x/y/report.tar.gz" is offered as "report.tar.gz".
    return {{"Content-Disposition", http::content_disposition(posixpath::basename(path))},
            {"Access-Control-Allow-Origin", "*"}};
}

// Handlers index the window by key after this; a window of another JSON kind becomes a TypeError
// that the caller's rule answers.
void require_object(const Json& window) {
    if (!window.is_object()) throw py::TypeError("the window is not a map");
}

// The first value of a repeated key wins: "?a=1&a=2" gives {"a": "1"}; values stay strings.
Json query_map(const Request& request) {
    Json filters = Json::object();
    for (const auto& [key, value] : request.query_items)
        if (!filters.contains(key)) filters[key] = value;
    return filters;
}

// The guard's reply to a result identifier that the catalogue does not hold.
Response unknown_result(const LogViewerServer& app, const std::string& id) {
    // Only the identifier is logged, at debug level; the reply does not name it.
    server_logger().debug("Result with id %s does not exist.", id);
    return app.error_reply("Failed to retrive the result", 404);
}

// The existence check is awaited first; only a known result reaches `func`, which looks the
// archive up again itself.
Task<Response> run_guarded(ServerHandler func, LogViewerServer& app, Request& request) {
    const std::string id = app.result_id_of(request);
    if (!co_await app.archives->archive_exists(id)) co_return unknown_result(app, id);
    co_return co_await func(app, request);
}

// The guard of a window handler: the same look-up and reply, and the archive found goes on to
// the handler, which need not look it up again.
Task<Response> run_guarded_window(WindowHandler handler, Unit unit, LogViewerServer& app, Request& request) {
    const std::string id = app.result_id_of(request);
    // find_archive is not awaited: a null result is the unknown case, answered before the handler
    // runs.
    auto archive = app.archives->find_archive(id);
    if (!archive) co_return unknown_result(app, id);
    // The handler is a member pointer, called on `app` with the unit and the archive moved in.
    co_return co_await (app.*handler)(request, unit, std::move(archive));
}

// A window's reply, its JSON written on the pool: a window's text runs to megabytes. With `raw`
// only the text goes, and a header tells that it was cut at the window's bound.
Task<Response> window_reply(Json window, bool raw, http::Headers headers) {
    // The window is moved into the job, so the pool thread owns it and the coroutine keeps no
    // copy.
    auto job = [window = std::move(window), raw, headers = std::move(headers)] {
        if (!raw) return http::json_response(window, 200, headers);
        http::Headers marked = headers;
        // Only the key's presence counts: a "truncated" entry of any value adds the header; at()
        // throws for a window without "file_content", and the caller's rule answers that.
        if (window.contains("truncated")) marked.emplace_back("Window-Truncated", "true");
        return http::json_response(window.at("file_content"), 200, std::move(marked));
    };
    // The serialisation runs on the worker pool, so a window of megabytes does not hold up the
    // loop.
    co_return co_await runtime::run_blocking(std::move(job));
}

// The page's text is fixed; the UI it loads fetches the spec from /api/doc/swagger.json.
Task<Response> swagger_page() { co_return http::text_response(kSwaggerPage, 200, {}, "text/html; charset=utf-8"); }

// Every request gets the one document built at start-up, shared read-only through the pointer.
Task<Response> swagger_document(std::shared_ptr<const Json> document) { co_return http::json_response(*document); }

} // namespace

// Computed once, on first use: the executable's directory joined with "commands", or "./commands"
// (relative to the working directory) when /proc/self/exe cannot be read; returned by reference,
// so an assignment through it changes it for every later call.
std::string& HERE() {
    static std::string here = [] {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        return posixpath::join(error ? std::string(".") : posixpath::dirname(exe.string()), "commands");
    }();
    return here;
}

// Fetched once and kept for the life of the process.
logging::Logger& server_logger() {
    static const auto logger = logging::getLogger("tevik.log.commands.server");
    return *logger;
}

// The returned handler keeps its own copy of `func` and runs it through run_guarded's existence
// check.
ServerHandler validate_uuid(ServerHandler func) {
    return [func = std::move(func)](LogViewerServer& app, Request& request) { return run_guarded(func, app, request); };
}

// --- Construction ---------------------------------------------------------------------

LogViewerServer::LogViewerServer(Options options) : LogViewerServer(Deferred{}) { construct(std::move(options)); }

// Sets nothing: a server built this way has no routes, middleware or catalogue until construct()
// runs.
LogViewerServer::LogViewerServer(Deferred) {}

LogViewerServer::~LogViewerServer() = default;

// The route and middleware lambdas capture `this`, so the server must stay where it is as long as
// they can run.
void LogViewerServer::construct(Options options) {
    fread_size = options.fread_size;
    fread_line = options.fread_line;
    latest = options.latest;
    _default_header = {{"Access-Control-Allow-Origin", "*"}};
    archives = std::make_unique<ArchiveManager>();
    // Without an archive in the options, res_uuid stays empty and only identifiers in the path can
    // name a result.
    if (options.archive)
        res_uuid = archives->add_archive(options.archive->file);
    else
        res_uuid.reset();
    configure_routes();
    // Added after the routes, so every route's reply passes through it.
    middlewares.push_back(
        [this](Request& request, http::Handler next) { return error_middleware(request, std::move(next)); });
}

http::Handler LogViewerServer::route(ServerHandler handler) {
    // Binds a handler that takes the server to this server, giving the plain request handler the
    // router wants.
    return [this, handler = std::move(handler)](Request& request) { return handler(*this, request); };
}

http::Handler LogViewerServer::guarded(ServerHandler handler) { return route(validate_uuid(std::move(handler))); }

http::Handler LogViewerServer::guarded(WindowHandler handler, Unit unit) {
    // The handler and unit are captured by value; the guard finds the archive and passes it on.
    return route([handler, unit](LogViewerServer& app, Request& request) {
        return run_guarded_window(handler, unit, app, request);
    });
}

// With an empty prefix the API lives under /results; the archive view, the front end's index, the
// root redirect and the static catch-all take no prefix.
void LogViewerServer::configure_routes(const std::string& url_prefix) {
    // One section's path, which its routes extend.
    const std::string section_path = url_prefix + "/results/{result_uuid}/sections/{section_uuid}";
    // An archive file's name: any non-empty rest of the path, blanks too ("screen shot 1.png");
    // the handlers confine it to the extraction directory.
    const std::string filename = "{filename:(?s:.+)}";
    using Self = LogViewerServer;
    add_get(url_prefix + "/results", route(&Self::results_list), "results_list");
    add_get(url_prefix + "/results/{result_uuid}", guarded(&Self::results), "results");
    add_get(section_path, guarded(&Self::sections), "sections");
    add_get(section_path + "/commands", guarded(&Self::commands), "commands");
    add_get(url_prefix + "/results/{result_uuid}/files", guarded(&Self::files), "files");
    add_get(url_prefix + "/results/{result_uuid}/files/" + filename, guarded(&Self::filelines, Unit::characters),
            "filebytes");
    add_get(url_prefix + "/results/{result_uuid}/filelines/" + filename, guarded(&Self::filelines, Unit::lines),
            "filelines");
    add_get(url_prefix + "/results/{result_uuid}/download", guarded(&Self::download_archive), "download_archive");
    add_get(url_prefix + "/results/{result_uuid}/download/" + filename, guarded(&Self::download_file), "download_file");
    add_get(section_path + "/log_save", guarded(&Self::log_save), "log_save");
    add_get(section_path + "/log", guarded(&Self::logfile_sec, Unit::characters), "logfile_sec");
    add_get(section_path + "/logline", guarded(&Self::logfile_sec, Unit::lines), "logfile_sec_line");
    add_get(section_path + "/commands/{execution_uuid}/log", guarded(&Self::logfile_cmd), "logfile_cmd");
    // Both a command's "/log" and its "/logline" go to logfile_cmd, which takes no unit.
    add_get(section_path + "/commands/{execution_uuid}/logline", guarded(&Self::logfile_cmd), "logfile_cmd_line");
    add_get("/results/{result_uuid}/archive/{filename:(?s:.+)\\.(html|pdf)}", guarded(&Self::htmlviewer), "htmlviewer");
    // Any path beginning with /results that no API route took serves the front end's index page.
    add_get("/results{tail:(?s:.*)}", route(&Self::index), "index");
    add_get("/", route(&Self::redirect), "redirect");
    setup_swagger_docs();
    // Registered after the swagger routes; a path that names no static file is redirected by
    // static_.
    add_get("/{tail:.+}", route(&Self::static_), "static");
}

void LogViewerServer::setup_swagger_docs() {
    try {
        // Any std::exception here (a missing or bad YAML file, a document that is not a map) only
        // drops the two doc routes: the server runs without them.
        const auto node = yaml::load_file(posixpath::join(HERE(), "logviewer-api.yaml"));
        auto document = std::make_shared<const Json>([&] {
            Json doc = yaml::to_json(node);
            require_object(doc);
            const Json* info = py::find_key(doc, "info");
            // A missing or non-map "info" is replaced by an empty map, so the version can always
            // be written.
            if (info == nullptr || !info->is_object()) doc["info"] = Json::object();
            // The served version comes from settings::api_version, whatever the YAML file says.
            doc["info"]["version"] = std::string(settings::api_version);
            return doc;
        }());
        add_get(
            "/api/doc", [](Request&) { return swagger_page(); }, "swagger.docs");
        add_get(
            "/api/doc/swagger.json", [document](Request&) { return swagger_document(document); }, "swagger.spec");
    } catch (const std::exception&) {
        server_logger().info("Can not serve swagger doc.");
    }
}

void LogViewerServer::serve(boost::asio::ip::tcp::acceptor& sock) {
    // Both serve overloads do the same; they differ only in taking an acceptor or a raw socket
    // descriptor.
    runtime::keep_freed_memory();
    http::run_app(*this, sock);
}

void LogViewerServer::serve(int sock) {
    runtime::keep_freed_memory();
    http::run_app(*this, sock);
}

// --- Shared pieces --------------------------------------------------------------------

std::string LogViewerServer::result_id_of(const Request& request) const {
    std::string id = param(request, "result_uuid");
    // The path's identifier wins; with neither, the empty identifier is what the catalogue is
    // asked for.
    if (id.empty() && res_uuid) id = *res_uuid;
    return id;
}

Response LogViewerServer::error_reply(const std::string& detail, int status) const {
    // Every error reply has the shape {"detail": text} and carries the default CORS header.
    return http::json_response({{"detail", detail}}, status, _default_header);
}

FailureRule LogViewerServer::logged_failure(std::string logged, std::string detail, int status) const {
    // The failure is logged at debug level with its exception info; the client sees only `detail`,
    // never the failure's text.
    return [this, logged = std::move(logged), detail = std::move(detail), status](std::exception_ptr failure) {
        server_logger().debug(logged, logging::ExcInfo(failure));
        return error_reply(detail, status);
    };
}

Task<Response> LogViewerServer::error_middleware(Request& request, http::Handler handler) {
    // The middleware's last resort: an HttpError keeps its reason and status, anything else (a
    // failure that is no std::exception too) is logged and answered with 500.
    const FailureRule rule = [this](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const http::HttpError& error) {
            return error_reply(error.reason, http::reply_status(error.status));
        } catch (...) {
            server_logger().debug(kInternalError, logging::ExcInfo(failure));
            return error_reply(kInternalError, 500);
        }
    };
    auto body = [&] { return handler(request); };
    // answer_or gives the handler's reply, or the rule's reply to its failure.
    co_return co_await answer_or(rule, std::move(body));
}

Response LogViewerServer::_download(const std::string& file) {
    try {
        // Opened here so that a missing or unreadable file is answered as such; the file
        // checked is the file sent, its bytes streamed from the worker pool, so a large archive
        // neither stalls the loop nor sits whole in memory.
        os::UniqueFd fd = os::open_or_raise(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // Checked on the descriptor already open, so the regular file checked is the one sent; a
        // FIFO or device is refused with the generic reply.
        require_regular(fd.get(), file);
        return http::file_response(std::move(fd), file, attachment_headers(file),
                                   {.content_type = std::string(kForceDownload)});
    } catch (const py::FileNotFoundError&) {
        // A missing file is answered 500 with its full path in the detail, not 404.
        return error_reply("File not found - " + file, 500);
    } catch (const std::exception& error) {
        server_logger().debug("Exception encountered when downloading the file: %s", std::string(error.what()));
        return error_reply("Failed to download the file", 500);
    }
}

// --- Front end ------------------------------------------------------------------------

Task<Response> LogViewerServer::redirect(Request&) {
    // Only with `latest` and a non-empty registered identifier does the root open that result;
    // otherwise it opens the list.
    if (latest && res_uuid && !res_uuid->empty()) co_return http::redirect("/results/" + *res_uuid);
    co_return http::redirect("/results");
}

Task<Response> LogViewerServer::index(Request&) {
    // The index is served whatever the tail after /results is, so the front end can route it.
    co_return http::file_response(posixpath::join(HERE(), "static", "index.html"), _default_header);
}

Task<Response> LogViewerServer::static_(Request& request) {
    // Drops the leading "/": "/js/app.js" becomes "js/app.js" below HERE()/static; an empty path
    // stays empty, which below() refuses.
    const std::string name = request.path.substr(std::min<std::size_t>(1, request.path.size()));
    if (const auto path = below(posixpath::join(HERE(), "static"), name)) {
        // A refused name and a missing file both fall through to the redirect rather than a 404.
        if (os::exists(*path)) co_return http::file_response(*path, _default_header);
    }
    co_return co_await redirect(request);
}

// --- Results, sections, commands ------------------------------------------------------

Task<Response> LogViewerServer::results_list(Request& request) {
    const FailureRule rule =
        logged_failure("Exception encountered when retrieving results: ", "Failed to retrieve results", 500);
    auto body = [&]() -> Task<Response> {
        // The filters are copied into the reader, and paginate calls it with the offset and limit
        // it takes from the request.
        PageReader reader = [this, filters = query_map(request)](std::int64_t offset, std::int64_t limit) {
            return archives->get_archives(filters, offset, limit);
        };
        const Json page = co_await paginate(request, std::move(reader));
        co_return http::json_response(page, 200, _default_header);
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Response> LogViewerServer::results(Request& request) {
    const FailureRule rule =
        logged_failure("Exception encountered when retrieving result: ", "Failed to retrieve the result", 500);
    auto body = [&]() -> Task<Response> {
        // The result's JSON text is sent as the catalogue gives it, without being parsed here.
        auto text = co_await archives->get_results_text(result_id_of(request));
        co_return http::bytes_response(std::move(text), 200, _default_header, "application/json; charset=utf-8");
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<std::shared_ptr<LogSection>> LogViewerServer::section_of(Request& request) {
    const std::string id = result_id_of(request);
    const std::string key = param(request, "section_uuid");
    const auto reader = co_await archives->get_results(id);
    auto section = reader->get_section(key);
    // A missing section becomes a KeyError, answered by the rule of whichever handler awaited
    // this.
    if (!section) throw py::KeyError("section " + key);
    co_return section;
}

Task<Response> LogViewerServer::sections(Request& request) {
    const FailureRule rule =
        logged_failure("Exception encountered when retrieving section: ", "Failed to retrieve the section", 500);
    auto body = [&]() -> Task<Response> {
        const auto section = co_await section_of(request);
        co_return http::json_response(*section->data, 200, _default_header);
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Response> LogViewerServer::commands(Request& request) {
    const FailureRule rule = logged_failure(
        "Exception encountered when retrieving executions of section:", "Failed to retrieve the command", 500);
    auto body = [&]() -> Task<Response> {
        const auto section = co_await section_of(request);
        const auto text = co_await section->all_executions_text();
        // all_executions_text gives a pointer to ready JSON text, sent as it is.
        co_return http::bytes_response(*text, 200, _default_header, "application/json; charset=utf-8");
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Response> LogViewerServer::logfile_cmd(Request& request) {
    const std::string execution_uuid = param(request, "execution_uuid");
    // This rule answers the look-up and the final reply; the read between them has its own 404
    // rule.
    const FailureRule invalid =
        logged_failure("Exception encountered when get log content of the command:",
                       "Invalid command - " + execution_uuid + ", command could not be read.", 500);

    // 1. The section and its execution.
    std::shared_ptr<LogSection> section;
    std::shared_ptr<parser::LogExecute> execution;
    auto look_up = [&]() -> Task<void> {
        section = co_await section_of(request);
        execution = co_await section->get_execution(execution_uuid);
    };
    // failed_step gives the rule's reply when the step failed, else none and the handler goes on.
    if (auto reply = co_await failed_step(invalid, look_up)) co_return std::move(*reply);

    // 2. The execution's log; a missing execution is an unreadable one.
    const FailureRule unreadable = [this](std::exception_ptr failure) {
        server_logger().debug(text_of(failure, /*with_kind=*/true));
        return error_reply("Command log reading got exception.", 404);
    };
    Json window;
    auto read = [&]() -> Task<void> {
        // A section without that execution gives a null execution; it is treated as a failed read
        // (404), not as a failed look-up.
        if (!execution) throw py::KeyError("execution " + execution_uuid);
        window = co_await execution->read_logs();
    };
    if (auto reply = co_await failed_step(unreadable, read)) co_return std::move(*reply);

    // 3. The reply, with the section's name.
    auto answer = [&]() -> Task<Response> {
        require_object(window);
        // The section's name falls back to its "step_name" when it has no "section_name".
        window["section_name"] =
            section->contains("section_name") ? section->get("section_name") : section->get("step_name");
        co_return co_await window_reply(std::move(window), false, _default_header);
    };
    co_return co_await answer_or(invalid, std::move(answer));
}

// --- Section log windows and save -----------------------------------------------------

Task<Response> LogViewerServer::logfile_sec(Request& request, Unit unit, std::shared_ptr<Archive> archive) {
    const std::string id = result_id_of(request);
    const std::string key = param(request, "section_uuid");

    // 1. The section. Any failure gets the look-up reply, logged nowhere; a result without
    //    that section is no failure yet.
    std::shared_ptr<BaseResultsParser> reader;
    std::shared_ptr<LogSection> view;
    // Any look-up failure gets 400 and is logged nowhere; a missing section only leaves `view`
    // null.
    const FailureRule unknown = [&](std::exception_ptr) {
        return error_reply("Invalid section - " + key + ", section could not be read.", 400);
    };
    auto look_up = [&]() -> Task<void> {
        reader = co_await ArchiveManager::results_of(archive);
        view = reader->get_section(key);
    };
    if (auto reply = co_await failed_step(unknown, look_up)) co_return std::move(*reply);

    // 2. The query, read once. Bad numbers reach the error middleware; out-of-range ones get
    //    their own reply. The check takes fread_size as the limit's default in both units, the
    //    read the default of its unit.
    const std::int64_t offset = query_int(request, "offset", 0);
    const std::int64_t limit = query_int(request, "limit", fread_size);
    const bool raw = is_true(request.query("raw"));
    // The check uses the limit's fread_size default in both units: with no limit given and
    // fread_size positive, only a negative offset is refused; a given "0" or "-5" is refused.
    if (offset < 0 || limit <= 0)
        co_return error_reply("offset must be greater or equal to 0, limit must be greater than 0", 500);
    const bool given_limit = request.query("limit").has_value();
    // No limit given: lines read fread_line, characters fread_size; a given limit of 5 reads 5 in
    // either unit.
    const std::int64_t read_limit = given_limit ? limit : unit == Unit::lines ? fread_line : fread_size;

    // 3. The window. A line window of a Robot Framework result is refused; without a view the
    //    error middleware answers; a failed read gets the read-failure reply.
    const bool robot = is_robot(*reader);
    // Checked before the view, so a line window of a Robot Framework result is refused even for a
    // missing section; character windows of such results are served.
    if (unit == Unit::lines && robot) {
        const std::string refusal = "Service not yet supports logline read and save on robot format!";
        server_logger().debug(refusal);
        co_return error_reply(refusal, 400);
    }
    // Thrown outside any rule, so a missing section reaches the error middleware and gets its 500
    // reply.
    if (!view) throw py::TypeError("no section " + key);
    Json window;
    const FailureRule read_failed = [&](std::exception_ptr failure) {
        const std::string text = text_of(failure);
        // A section without a log file shows the failure's own text to the client; otherwise the
        // detail names only the section.
        const std::string detail = view->logfile.empty() ? text : "Section " + key + " log reading got exceptions";
        server_logger().debug(detail, logging::ExcInfo(failure));
        return error_reply(detail, 404);
    };
    auto read = [&]() -> Task<void> {
        if (unit == Unit::lines)
            window = co_await view->read_log_lines(offset, read_limit);
        else
            window = co_await view->read_logs(offset, read_limit);
    };
    if (auto reply = co_await failed_step(read_failed, read)) co_return std::move(*reply);

    // 4. The reply: the window, with the section's keys unless raw. Any failure gets the 500
    //    reply.
    const FailureRule unanswered = logged_failure(
        "Exception encountered when get log content of the section:", "Can not get log content of the section!", 500);
    auto answer = [&]() -> Task<Response> {
        // A raw window is sent as its file_content alone, so none of the section keys below are
        // added.
        if (raw) co_return co_await window_reply(std::move(window), true, _default_header);
        require_object(window);
        if (!robot) {
            // The span's end is its start plus its size: start 100 and size 50 give end 150.
            const std::int64_t end = py::checked_add(view->log_start, view->log_size);
            window["start"] = view->log_start;
            window["count"] = view->log_size;
            window["file_name"] = view->get("log_file");
            window["end"] = end;
        }
        window["section_name"] = view->get("section_name");
        window["section_result"] = view->get("result");
        window["result_id"] = id;
        co_return co_await window_reply(std::move(window), false, _default_header);
    };
    co_return co_await answer_or(unanswered, std::move(answer));
}

Task<Response> LogViewerServer::log_save(Request& request) {
    const std::string id = result_id_of(request);
    const std::string key = param(request, "section_uuid");
    // Fetched outside the rule: a missing result or a failed read here reaches the error
    // middleware.
    const auto reader = co_await archives->get_results(id);
    const auto view = reader->get_section(key);
    // Checked before the missing-section check, so a Robot Framework result is refused with 400
    // whatever the section.
    if (is_robot(*reader)) {
        const std::string refusal = "Service not yet supports log read and save on robot format!";
        server_logger().debug(refusal);
        co_return error_reply(refusal, 400);
    }
    // The failure's text goes into both the log and the client's detail.
    const FailureRule rule = [this](std::exception_ptr failure) {
        const std::string detail =
            "Exception encountered when read and save log content of a section: " + text_of(failure);
        server_logger().debug(detail);
        return error_reply(detail, 500);
    };
    auto body = [&]() -> Task<Response> {
        if (!view) throw py::KeyError("section " + key + " does not exist");
        // The whole span, however long: copied through the pool into the file, never held.
        SpanCopy copy = co_await view->log_copy();
        auto job = [copy = std::move(copy), section_id = view->get("section_id")] {
            // The copy runs on the pool and writes the span into a file, so a long log is never
            // held whole in memory.
            return save_log(copy, section_id);
        };
        SavedLog saved = co_await runtime::run_blocking(std::move(job));
        // Sent from the descriptor it was written through: a concurrent save under the same
        // name (another archive's section) can never be what this request receives.
        co_return http::file_response(std::move(saved.file), saved.path, attachment_headers(saved.path),
                                      {.content_type = std::string(kForceDownload)});
    };
    co_return co_await answer_or(rule, std::move(body));
}

// --- Files and downloads --------------------------------------------------------------

Task<Response> LogViewerServer::files(Request& request) {
    const FailureRule rule =
        logged_failure("Exception encountered when retrieve the file list: ", "Failed to retrieve the file list", 500);
    auto body = [&]() -> Task<Response> {
        const auto archive = co_await archives->get_archive(result_id_of(request));
        Json listing = co_await archive->listdir();
        // The listing is wrapped as {"results": listing}.
        co_return http::json_response({{"results", std::move(listing)}}, 200, _default_header);
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Response> LogViewerServer::filelines(Request& request, Unit unit, std::shared_ptr<Archive> archive) {
    const std::string filename = param(request, "filename");
    // Every failure, a refused name included, is logged and answered 404 naming the file.
    const FailureRule rule =
        logged_failure("Exception encountered when reading file lines:", "Failed to read file - " + filename, 404);
    auto body = [&]() -> Task<Response> {
        const bool raw = is_true(request.query("raw"));
        Json window = co_await file_window(request, unit, archive);
        co_return co_await window_reply(std::move(window), raw, _default_header);
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Json> LogViewerServer::file_window(Request& request, Unit unit, std::shared_ptr<Archive> archive) {
    const std::string filename = param(request, "filename");
    const auto path = below(archive->dir, filename);
    // The OSError reaches the caller's rule, so a refused name gets the same 404 as an unreadable
    // file.
    if (!path) throw py::OSError("refused file name " + filename);
    PageReader read;
    if (unit == Unit::lines)
        read = [archive, path = *path](std::int64_t o, std::int64_t l) { return archive->read_lines(path, o, l); };
    else
        read = [archive, path = *path](std::int64_t o, std::int64_t l) {
            // The byte window takes the whole file as its span (start 0, size -1) and pages within
            // it by offset and limit.
            return archive->read_bytes(path, 0, -1, o, l);
        };
    // paginate's default limit follows the unit: fread_line for lines, fread_size for characters.
    co_return co_await paginate(request, std::move(read), unit == Unit::lines ? fread_line : fread_size);
}

Task<Response> LogViewerServer::htmlviewer(Request& request) {
    const FailureRule rule =
        logged_failure("Exception encountered when loading html viewer:", "Failed to serve the file", 500);
    auto body = [&]() -> Task<Response> {
        const auto archive = co_await archives->get_archive(result_id_of(request));
        const auto path = below(archive->dir, param(request, "filename"));
        // Rejected names and unreadable files both get the rule's 500 reply.
        if (!path) throw py::OSError("refused file name " + param(request, "filename"));
        co_return http::file_response(*path, _default_header);
    };
    co_return co_await answer_or(rule, std::move(body));
}

Task<Response> LogViewerServer::download_archive(Request& request) {
    // Outside any rule: a failed look-up reaches the error middleware; _download answers failures
    // of the file itself.
    const auto archive = co_await archives->get_archive(result_id_of(request));
    co_return _download(archive->file);
}

Task<Response> LogViewerServer::download_file(Request& request) {
    const auto archive = co_await archives->get_archive(result_id_of(request));
    const std::string filename = param(request, "filename");
    const auto path = below(archive->dir, filename);
    if (!path) {
        // A refused name is logged and answered exactly as _download answers an unreadable file,
        // so the reply does not tell the two apart.
        server_logger().debug("Exception encountered when downloading the file: %s", "refused file name " + filename);
        co_return error_reply("Failed to download the file", 500);
    }
    co_return _download(*path);
}

} // namespace tevik::log::commands
