#pragma once
// The one web application `tevik logs view` serves: the log viewer's HTTP server and, for a
// run directory, the live view channel on the same application and port.
//
//   LocalServer server({.viewer = {.archive = Archive::create(zip), .latest = true}});
//   LocalServer live({.runinfo_dir = run_dir, .keep_alive = true});
//   server.serve(listening_fd); // until Ctrl-C
#include <optional>
#include <string>

#include "tevik/log/commands/livecore.hpp"
#include "tevik/log/commands/server.hpp"

namespace tevik::log::commands {

class LocalServer : public LogViewerServer, public LiveViewSIO {
public:
    struct Options {
        // Archive mode: the viewer's options, with the archive opened on the command line.
        LogViewerServer::Options viewer;
        // Live mode: the running job's run directory.
        std::optional<std::string> runinfo_dir;
        bool keep_alive = false;
    };

    // The application, then the live channel (its endpoint must precede every HTTP route),
    // then the server's fields, catalogue, res_uuid, routes, API document and error middleware.
    explicit LocalServer(Options options);

    // 400 with the running reply while no archive is registered (a job still running);
    // otherwise the archive list.
    runtime::Task<http::Response> results_list(http::Request& request) override;

protected:
    // The run's archive joins the catalogue and becomes the served result.
    std::string register_run_archive(const std::string& path) override;
};

} // namespace tevik::log::commands
