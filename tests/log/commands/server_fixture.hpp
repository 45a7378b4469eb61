#pragma once
// The log viewer's server over a set of fixture archives in a private archive location, with
// its own front-end directory, served on 127.0.0.1 while a client thread talks to it; a
// capture of the server module's log records; and one test's environment and configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "log/commands/archive_fixture.hpp"
#include "tevik/config/store.hpp"
#include "tevik/log/commands/server.hpp"
#include "tevik/logging/logging.hpp"

namespace tevik::testing {

using http::testing::Client;
using http::testing::Reply;

inline const std::string P = "/private/v1/standalone";

inline Json body_json(const Reply& reply) { return Json::parse(reply.body); }

inline std::string detail(const Reply& reply) {
    const Json body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("detail") ? body["detail"].get<std::string>() : "<" + reply.body + ">";
}

// The configuration store read from `text` (or from a missing file) while this lives.
class ConfigFile {
public:
    explicit ConfigFile(const std::optional<std::string>& text = std::nullopt)
        : env_("TEVIK_CONFIG", (scratch_ / "tevik.conf").string()) {
        if (text) write_file(scratch_ / "tevik.conf", *text);
        config::reload();
    }

private:
    struct Reload {
        ~Reload() { config::reload(); } // after the variable is put back
    } reload_;
    Scratch scratch_;
    ScopedEnv env_;
};

// Every record of the server module's logger while it lives (the logger is set to DEBUG).
class ServerLogCapture : public logging::Handler {
public:
    struct Entry {
        int level;
        std::string message;
        bool with_stack;
    };

    static std::shared_ptr<ServerLogCapture> install() {
        auto capture = std::make_shared<ServerLogCapture>();
        auto& logger = log::commands::server_logger();
        capture->old_level_ = logger.level();
        logger.setLevel(logging::DEBUG);
        logger.addHandler(capture);
        return capture;
    }
    void uninstall() {
        auto& logger = log::commands::server_logger();
        logger.removeHandler(std::static_pointer_cast<logging::Handler>(shared_from_this()));
        logger.setLevel(old_level_);
    }
    void emit(logging::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({record.levelno, record.getMessage(), record.exc_info != nullptr});
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    bool has(int level, const std::string& message) const {
        for (const auto& entry : entries())
            if (entry.level == level && entry.message == message) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int old_level_ = logging::NOTSET;
};

// The archive location (with the zips the catalogue indexes, oldest first), the front end's
// directory and the environment that points the catalogue at them.
class ViewerEnvironment {
public:
    explicit ViewerEnvironment(const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>>& zips)
        : archives_env_("TEVIK_ARCHIVES_DIR", root_.string()),
          venv_env_("VIRTUAL_ENV", (root_ / "venv").string()),
          old_here_(log::commands::HERE()) {
        fs::create_directories(archive_dir());
        // Oldest first: the catalogue numbers them by modification time.
        auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (const auto& [name, make] : zips) {
            make(archive_dir() / name);
            fs::last_write_time(archive_dir() / name, stamp);
            stamp += std::chrono::minutes(1);
        }
        write_file(here() / "static" / "index.html", "<!DOCTYPE html><title>viewer</title>\n");
        write_file(here() / "static" / "js" / "app.js", "console.log('viewer');\n");
        write_file(here() / "logviewer-api.yaml",
                   "openapi: 3.0.0\ninfo:\n  title: Log viewer\n  version: 0.0.1\npaths: {}\n");
        write_file(here() / "secret.txt", "outside static\n");
        log::commands::HERE() = here().string();
    }
    ~ViewerEnvironment() { log::commands::HERE() = old_here_; }
    ViewerEnvironment(const ViewerEnvironment&) = delete;
    ViewerEnvironment& operator=(const ViewerEnvironment&) = delete;

    fs::path root() const { return root_; }
    fs::path archive_dir() const { return root_ / "archive"; }
    fs::path zip(const std::string& name) const { return archive_dir() / name; }
    fs::path here() const { return root_ / "commands"; }

private:
    Scratch scratch_;
    const fs::path& root_ = scratch_.path;
    ScopedEnv archives_env_;
    ScopedEnv venv_env_;
    std::string old_here_;
};

// Serves `app` while `client` talks to it over one connection from another thread.
inline void serve(log::commands::LogViewerServer& app, const std::function<void(Client&)>& client) {
    http::testing::serve_while(app, [&](unsigned short port) {
        Client connection(port);
        client(connection);
    });
}

// The same, for a client that opens connections of its own.
inline void serve_port(log::commands::LogViewerServer& app, const std::function<void(unsigned short)>& client) {
    http::testing::serve_while(app, client);
}

} // namespace tevik::testing
