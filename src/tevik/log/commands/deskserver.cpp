#include "tevik/log/commands/deskserver.hpp"

#include "tevik/py/errors.hpp"

namespace tevik::log::commands {

LocalServer::LocalServer(Options options) : LogViewerServer(Deferred{}) {
    setup_live_channel(options.runinfo_dir, options.keep_alive);
    construct(std::move(options.viewer));
}

void LocalServer::setup_live_channel(const std::optional<std::string>& runinfo_dir, bool /*keep_alive*/) {
    if (!runinfo_dir || runinfo_dir->empty()) return;
    // Refused rather than served without its channel: the browser would wait for events forever.
    throw py::Exception("live view is not available in this build");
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
