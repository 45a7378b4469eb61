/*
 * Joins the log viewer and the live view channel on one application, building the viewer only
 * after the channel is attached; registering a run's archive makes it the served result, and until
 * one is registered the results list answers that the job is running.
 */
#include "tevik/log/commands/deskserver.hpp"

#include "tevik/log/commands/catalogue.hpp"

namespace tevik::log::commands {

LocalServer::LocalServer(Options options)
    : LogViewerServer(Deferred{}),
      LiveViewSIO(static_cast<http::Application&>(*this),
                  {.runinfo_dir = std::move(options.runinfo_dir), .keep_alive = options.keep_alive}) {
    // Deferred left the viewer unbuilt above, so that the live channel's endpoint comes first and
    // the viewer's routes follow here.
    construct(std::move(options.viewer));
}

std::string LocalServer::register_run_archive(const std::string& path) {
    res_uuid = archives->add_archive(path);
    return *res_uuid;
}

runtime::Task<http::Response> LocalServer::results_list(http::Request& request) {
    if (!res_uuid || res_uuid->empty()) {
        const Json running = {{"detail", "Job is still running, please try liveview with socket connetion"},
                              {"status", "running"}};
        co_return http::json_response(running, 400, _default_header);
    }
    co_return co_await LogViewerServer::results_list(request);
}

} // namespace tevik::log::commands
