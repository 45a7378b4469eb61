// The local server: the archive list while no archive is registered, and the live channel
// that a run directory adds.
#include "tevik/log/commands/deskserver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "log/commands/server_fixture.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/logging/logging.hpp"

namespace tevik::testing {
namespace {

using log::commands::Archive;
using log::commands::LocalServer;

// Runs `fn` on the loop thread, where the server's state lives, and waits for it.
void on_loop(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(runtime::io(), [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void skeleton_zip(const fs::path& path) { write_zip(path, {{"TaskLog.Task-1", "a task log line\n"}}); }

class DeskServer : public ::testing::Test {
protected:
    ViewerEnvironment env{{{"first.zip", skeleton_zip}, {"second.zip", skeleton_zip}}};
};

TEST_F(DeskServer, ArchiveModeServesTheArchiveList) {
    LocalServer server({.viewer = {.archive = Archive::create(env.zip("second.zip").string()), .latest = true}});
    EXPECT_EQ(server.res_uuid, "LOG0000002");
    serve(server, [](Client& client) {
        const auto reply = client.get(P + "/results");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json::parse(reply.body).at("count"), 2);
        // No live channel: its path goes through the route table like any other.
        const auto socketio = client.get("/socket.io/?EIO=4&transport=polling");
        EXPECT_EQ(socketio.status, 302);
        EXPECT_EQ(socketio.header("Location"), "/results/LOG0000002");
    });
}

TEST_F(DeskServer, ResultListIsRefusedUntilAnArchiveIsRegistered) {
    LocalServer server({});
    ASSERT_FALSE(server.res_uuid);
    serve(server, [&](Client& client) {
        for (const std::string& target : {P + "/results", P + "/results?offset=0&limit=5"}) {
            const auto reply = client.get(target);
            EXPECT_EQ(reply.status, 400) << target;
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(reply.body, R"({"detail":"Job is still running, please try liveview with socket )"
                                  R"(connetion","status":"running"})");
        }
        // Only the list is refused.
        EXPECT_EQ(client.get(P + "/results/LOG0000001").status, 200);

        // As at the end of a run: the run's archive is registered and the whole list is served.
        on_loop([&] { server.res_uuid = ""; });
        EXPECT_EQ(client.get(P + "/results").status, 400);
        on_loop([&] { server.res_uuid = server.archives->add_archive(env.zip("first.zip").string()); });
        const auto reply = client.get(P + "/results");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json::parse(reply.body).at("count"), 2);
    });
}

TEST_F(DeskServer, ARunDirectoryAddsTheLiveChannelAheadOfTheRoutes) {
    const auto root = logging::getLogger();
    const int root_level = root->level();
    const std::vector<std::string> frameworks{"tevik.http", "tevik.sio.server", "tevik.sio.engine"};
    std::vector<int> before;
    for (const auto& name : frameworks) before.push_back(logging::getLogger(name)->level());

    // Archive mode, also for an empty run directory: no channel, no hook, no level changed.
    for (const std::optional<std::string>& runinfo_dir :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        LocalServer server({.runinfo_dir = runinfo_dir});
        EXPECT_FALSE(server.sio);
        EXPECT_FALSE(server.runinfo_handler);
        EXPECT_EQ(server.endpoint_for("/socket.io/"), nullptr);
        EXPECT_TRUE(server.on_startup.empty());
        for (std::size_t i = 0; i < frameworks.size(); ++i)
            EXPECT_EQ(logging::getLogger(frameworks[i])->level(), before[i]);
    }

    root->setLevel(logging::NOTSET);
    const std::string run = (env.root() / "runinfo" / "run-1").string();
    LocalServer server({.runinfo_dir = run, .keep_alive = true});
    EXPECT_EQ(server.runinfo_dir, run);
    EXPECT_TRUE(server.keep_alive);
    EXPECT_EQ(server.runinfo_handler->socketpath, run + "/reporter.sock");
    EXPECT_TRUE(server.tailing_records.empty());
    EXPECT_FALSE(server.reportclient); // made when serving starts
    EXPECT_NE(server.endpoint_for("/socket.io/"), nullptr);
    EXPECT_EQ(server.on_startup.size(), 1u);
    EXPECT_FALSE(server.res_uuid);
    for (const auto& name : frameworks) EXPECT_EQ(logging::getLogger(name)->level(), logging::DEBUG) << name;

    root->setLevel(root_level);
    for (std::size_t i = 0; i < frameworks.size(); ++i) logging::getLogger(frameworks[i])->setLevel(before[i]);
}

} // namespace
} // namespace tevik::testing
