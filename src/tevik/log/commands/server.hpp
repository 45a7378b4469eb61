#pragma once
// The log viewer's web application: the JSON API over the archive catalogue, the front end's
// files, the API document's page, the guard of archive-bound handlers and the error middleware.
//
//   LogViewerServer app({.archive = Archive::create(zip), .latest = true});
//   app.serve(acceptor); // until SIGINT, SIGTERM, SIGHUP or app.stop()
//
// A subclass that must register its own routes and hooks first (the local server's live
// channel) builds the bare application with the `deferred` constructor, adds them, then calls
// construct().
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tevik/http/http.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/answer.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::log::commands {

class Archive;
class ArchiveManager;
namespace parser {
class LogSection;
}

// The directory holding the front end's "static" directory and "logviewer-api.yaml": the
// directory "commands" beside the running executable. Tests may point it elsewhere before
// they build a server.
std::string& HERE();

// The module logger "tevik.log.commands.server".
logging::Logger& server_logger();

class LogViewerServer;

// A handler method of the application.
using ServerHandler = std::function<runtime::Task<http::Response>(LogViewerServer&, http::Request&)>;

// What a window counts, chosen by the route that takes the request.
enum class Unit { characters, lines };

// A handler method of windows: the request, the unit of its route and the archive the guard
// found.
using WindowHandler = runtime::Task<http::Response> (LogViewerServer::*)(http::Request&, Unit,
                                                                         std::shared_ptr<Archive>);

// A handler's answer to a failure of its body (runtime::answer_or: a cancellation never
// reaches it).
using FailureRule = std::function<http::Response(std::exception_ptr failure)>;

// Answers 404 "Failed to retrive the result" for a result identifier (the path's
// "result_uuid", else the application's res_uuid) that the catalogue does not hold; otherwise
// runs `func` and returns its reply.
ServerHandler validate_uuid(ServerHandler func);

class LogViewerServer : public http::Application {
public:
    struct Options {
        // The archive opened on the command line; only its path is used.
        std::shared_ptr<Archive> archive;
        std::int64_t fread_size = 20480;
        std::int64_t fread_line = 100;
        bool latest = false;
    };

    // The complete application: fields, catalogue, res_uuid, routes, API document, middleware.
    explicit LogViewerServer(Options options);
    LogViewerServer() : LogViewerServer(Options{}) {}
    ~LogViewerServer() override;

    // Serves on a bound, listening socket until interrupted; the socket stays the caller's.
    void serve(boost::asio::ip::tcp::acceptor& sock);
    void serve(int sock);

    runtime::Task<http::Response> error_middleware(http::Request& request, http::Handler handler);
    // The 18 routes. The API document's pages are mounted just before the last one, the front
    // end's catch-all, which would otherwise take their paths.
    void configure_routes(const std::string& url_prefix = "/private/v1/standalone");
    // "/api/doc" (the page) and "/api/doc/swagger.json" (the document); a failure is logged.
    void setup_swagger_docs();

    // Handlers. The archive-bound ones are routed inside validate_uuid; the window handlers are
    // routed twice, each route with its unit ("/log" and "/files/" count characters, "/logline"
    // and "/filelines/" lines), behind a guard that hands them the archive it found. Each ends
    // in runtime::answer_or with its own failure replies.
    virtual runtime::Task<http::Response> redirect(http::Request& request);
    virtual runtime::Task<http::Response> static_(http::Request& request); // route name "static"
    virtual runtime::Task<http::Response> index(http::Request& request);
    virtual runtime::Task<http::Response> results_list(http::Request& request);
    virtual runtime::Task<http::Response> results(http::Request& request);
    virtual runtime::Task<http::Response> sections(http::Request& request);
    virtual runtime::Task<http::Response> commands(http::Request& request);
    virtual runtime::Task<http::Response> logfile_cmd(http::Request& request);
    virtual runtime::Task<http::Response> log_save(http::Request& request);
    virtual runtime::Task<http::Response> logfile_sec(http::Request& request, Unit unit,
                                                      std::shared_ptr<Archive> archive);
    virtual runtime::Task<http::Response> files(http::Request& request);
    virtual runtime::Task<http::Response> filelines(http::Request& request, Unit unit,
                                                    std::shared_ptr<Archive> archive);
    virtual runtime::Task<http::Response> htmlviewer(http::Request& request);
    virtual runtime::Task<http::Response> download_archive(http::Request& request);
    virtual runtime::Task<http::Response> download_file(http::Request& request);

    // The file as an attachment, streamed from the pool when the reply is sent (never held
    // whole), or the 500 reply of its failure; never throws.
    http::Response _download(const std::string& file);

    // The request's result identifier: the path's, else res_uuid, else "".
    std::string result_id_of(const http::Request& request) const;
    // An ErrorReply {"detail": detail} with _default_header.
    http::Response error_reply(const std::string& detail, int status) const;
    // The common failure rule: `logged` at debug level with the failure's stack, then the
    // ErrorReply `detail` with `status`.
    FailureRule logged_failure(std::string logged, std::string detail, int status) const;

    std::int64_t fread_size = 20480;
    std::int64_t fread_line = 100;
    bool latest = false;
    http::Headers _default_header;
    std::unique_ptr<ArchiveManager> archives;
    std::optional<std::string> res_uuid;

protected:
    struct Deferred {};
    // Only the framework's application; construct() does the rest.
    explicit LogViewerServer(Deferred);
    void construct(Options options);

private:
    http::Handler route(ServerHandler handler);
    http::Handler guarded(ServerHandler handler);
    // A route to a handler of windows, with the unit of that route, behind a guard that looks
    // up and answers as validate_uuid's does and hands the handler the archive it found.
    http::Handler guarded(WindowHandler handler, Unit unit);
    // The window of the archive file "filename" that the request asks for.
    runtime::Task<Json> file_window(http::Request& request, Unit unit, std::shared_ptr<Archive> archive);
    // The section "section_uuid" of the request's result; KeyError when the result has none.
    runtime::Task<std::shared_ptr<parser::LogSection>> section_of(http::Request& request);
};

} // namespace tevik::log::commands
