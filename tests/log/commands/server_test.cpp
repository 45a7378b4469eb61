/*
 * Drives the log viewer's HTTP server end to end over five fixture archives. SetUpTestSuite builds
 * one ViewerEnvironment for the whole suite, and the order of its zips fixes their catalogue
 * identifiers. Each test then opens a LogViewerServer on the demo zip, or on a zip of its own, and
 * serves it while a client on another thread sends requests. Tests check the status, the `detail`
 * text, the CORS header and the records caught by the ServerLogCapture that SetUp installs for
 * every test. Many tests call `extract` first, because section logs and member files are only read
 * once an archive is extracted whole. The file ends with unit tests of `is_true` and `paginate`.
 */
#include "tevik/log/commands/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "log/commands/server_fixture.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/log/commands/utils.hpp"
#include "tevik/log/commands/windows.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/zip/writer.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::Archive;
using tevik::log::commands::LogViewerServer;
using namespace tevik::testing;
namespace commands = tevik::log::commands;
namespace logging = tevik::logging;
using Texts = std::vector<std::string>;

// The demo archive is packed from the example tree two levels above the fixture directory named by
// the build's TEVIK_FIXTURES macro, so demo_zip sees whatever files that tree holds.
const fs::path kDemoDir = fs::path(TEVIK_FIXTURES) / ".." / ".." / "examples" / "demo-archive";

// Twelve lines of 40 bytes, so spans fall at known places, then one device command.
std::string task_log() {
    // Each of the twelve plain lines is exactly 40 bytes, so line k starts at byte 40k (80, 120,
    // 160…) and a span can be set to start in the middle of a line. For example, the span 100..150
    // begins halfway through the line at 80 and ends inside the line at 120.
    std::string text;
    for (int i = 0; i < 12; ++i) {
        std::string line = "line " + std::to_string(100 + i) + ": ";
        line.resize(39, 'x');
        text += line + "\n";
    }
    // This header, followed by the "+++ r1: executing command ... +++" marker, is the one device
    // command that the command tests expect to find. It lies after byte 480, outside section 1's
    // span, so section 1 reports no commands.
    const std::string prefix = ": ci-host: 2021-05-12T10:00:01: %TEVIK-6-INFO: %[pid=1][pname=Main]: ";
    // The output lines "Version 1.0" and "r1#" belong to the command. The command-log test looks
    // for "Version 1.0" in the file_content it gets back.
    return text + "12" + prefix + "+++ r1: executing command 'show version' +++\n" + "Version 1.0\nr1#\n" + "13" +
           prefix + "done\n";
}

// A name of our own in /tmp for the saved section logs.
const std::string kSavedId = "tevik-server-test-" + std::to_string(::getpid());

// Sections: 1 a span inside the task log, 2 no log file, 3 the whole log and only a step
// name, 4 a section_id that is no plain file name, 5 one with a non-ASCII letter and a tab,
// 6 the whole of an empty log.
Json custom_model(const std::string& result_format) {
    // Section 1's span 100..150 is the worked case for the window tests. Its section_id is
    // kSavedId, so saving it writes /tmp/<kSavedId>.log, which TearDown removes.
    Json sections = Json::array();
    sections.push_back({{"id", "1"},
                        {"section_id", kSavedId},
                        {"section_name", "common_setup"},
                        {"result", "passed"},
                        {"log_file", "TaskLog.Task-1"},
                        {"log_start", 100},
                        {"log_size", 50}});
    // Without log_file, the log routes answer 404 "doesn't have a logfile" and log_save answers a
    // 500 that carries the same message.
    sections.push_back({{"id", "2"}, {"section_id", "no_log"}, {"section_name", "no_log"}, {"result", "failed"}});
    // A log_size of -1 reaches to the end of the log, and the window reports end and count as -1.
    // There is no section_name or result, so the command log falls back to step_name, and the
    // section window gives null for both.
    sections.push_back({{"id", "3"},
                        {"section_id", "whole"},
                        {"step_name", "step_only"},
                        {"log_file", "TaskLog.Task-1"},
                        {"log_start", 0},
                        {"log_size", -1}});
    // The separators in this section_id must not lead the saved file out of /tmp. The save test
    // expects the name ".._<kSavedId>_x.log" in /tmp itself.
    sections.push_back({{"id", "4"},
                        {"section_id", "../" + kSavedId + "/x"},
                        {"section_name", "evil"},
                        {"log_file", "TaskLog.Task-1"},
                        {"log_start", 0},
                        {"log_size", 40}});
    // The two-byte letter and the tab test the Content-Disposition encoding. On disk the name
    // keeps both, which is why TearDown removes the file under the same raw name.
    sections.push_back({{"id", "5"},
                        {"section_id", kSavedId + "-\xc3\xa9\t"},
                        {"section_name", "odd"},
                        {"log_file", "TaskLog.Task-1"},
                        {"log_start", 0},
                        {"log_size", 40}});
    // An empty member with a zero span makes log_save fail with "the section's span is empty", and
    // no file is written in /tmp.
    sections.push_back({{"id", "6"},
                        {"section_id", "empty_log"},
                        {"section_name", "empty"},
                        {"log_file", "empty.log"},
                        {"log_start", 0},
                        {"log_size", 0}});
    // result_format is what separates custom.zip ("yaml") from robot.zip ("robot"). The server
    // refuses logline reads and log saves for the robot format.
    Json model = Json::object();
    model["meta"] = {{"result_format", result_format}, {"exec_host", "ci-host"}, {"result_id", "custom"}};
    model["scripts"] = Json::array({{{"task_id", "Task-1"}, {"name", "t"}, {"sections", sections}}});
    model["summary"] = {{"pass", 1}};
    return model;
}

// The model comes from the parse cache, which a parse finds once the archive is extracted
// whole; until then the task log gives a skeleton result.
void custom_zip(const fs::path& path, const std::string& result_format) {
    // The odd member names, with a blank, a tab, a semicolon and non-ASCII bytes, feed the
    // download and blank-name tests. "filelines/f.txt" shows that the route chooses character or
    // line windows, not a folder name inside the archive.
    write_zip(path, {{"results_cache.json", custom_model(result_format).dump()},
                     {"TaskLog.Task-1", task_log()},
                     {"empty.log", ""},
                     {"report.html", "<html><body>report</body></html>\n"},
                     {"sub/dir/notes.txt", "first\nsecond\nthird\n"},
                     {"odd;name.log", "odd name\n"},
                     {"screen shot 1.png", "not a picture\n"},
                     {"sub/tab\there.txt", "tabbed\n"},
                     {"run report.html", "<html><body>run report</body></html>\n"},
                     {"r\xc3\xa9sum\xc3\xa9.log", "odd name\n"},
                     {"filelines/f.txt", "a\nb\n"}});
}

// A result of the one section `section` over the task log `log`.
void one_section_zip(const fs::path& path, const Json& section, const std::string& log) {
    // It starts from the yaml model and replaces the section list with the one section given. Only
    // the cache and the task log are zipped, so the section's log_file must name "TaskLog.Task-1".
    Json model = custom_model("yaml");
    model["scripts"][0]["sections"] = Json::array({section});
    write_zip(path, {{"results_cache.json", model.dump()}, {"TaskLog.Task-1", log}});
}

void demo_zip(const fs::path& path) {
    // Member names are paths relative to the demo tree, so the archive has the same layout as the
    // example directory.
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& entry : fs::recursive_directory_iterator(kDemoDir))
        if (entry.is_regular_file())
            members.emplace_back(fs::relative(entry.path(), kDemoDir).string(), read_file(entry.path()));
    write_zip(path, members);
}

constexpr const char* kDemo = "LOG0000001";
constexpr const char* kCustom = "LOG0000002";
constexpr const char* kRobot = "LOG0000003";
constexpr const char* kUnparsable = "LOG0000004";
constexpr const char* kDamaged = "LOG0000005";

// The environment is shared by every test in the suite, while the log capture is fresh per test.
// Tests that change files in the shared directories put them back before they end.
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment is built once, because extracting and indexing the fixtures is shared
        // state that the tests read. Most tests open the same archives, and some extract them
        // again.
        env_ = new ViewerEnvironment({
            {"demo.zip", demo_zip},
            {"custom.zip", [](const fs::path& p) { custom_zip(p, "yaml"); }},
            {"robot.zip", [](const fs::path& p) { custom_zip(p, "robot"); }},
            {"unparsable.zip",
             [](const fs::path& p) {
                 // There is no results cache and no task log, so parsing fails. Its files can
                 // still be listed and read, which the file-window test relies on.
                 write_zip(p, {{"notes.txt", "nothing to parse\n"}});
             }},
            {"damaged.zip", [](const fs::path& p) { write_file(p, "this is not a zip file"); }},
        });
    }
    // Deleting the environment restores HERE and the two environment variables that it set.
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    // The capture is installed before the server is built, so records logged during construction
    // are kept too. The test for the missing API document needs this.
    void SetUp() override { log_ = ServerLogCapture::install(); }
    void TearDown() override {
        // uninstall also puts back the logger level that install raised to DEBUG.
        log_->uninstall();
        // The error_code overload makes a missing file harmless, since most tests save nothing.
        // The names are the ones the save tests produce, including the sanitized ".._…_x" name and
        // the raw non-ASCII one.
        std::error_code ignored;
        fs::remove("/tmp/" + kSavedId + ".log", ignored);
        fs::remove("/tmp/.._" + kSavedId + "_x.log", ignored);
        fs::remove("/tmp/" + kSavedId + "-\xc3\xa9\t.log", ignored);
        fs::remove("/tmp/" + kSavedId + "-long.log", ignored);
    }

    // A server opened on the demo archive, as the logs command builds it.
    static std::unique_ptr<LogViewerServer> make_server(bool latest = false) {
        // `latest` controls whether "/" and unknown paths redirect to the opened result or to the
        // list, as RedirectLeadsToTheOpenedResultOnlyWithLatest shows.
        return std::make_unique<LogViewerServer>(
            LogViewerServer::Options{.archive = Archive::create(env_->zip("demo.zip").string()), .latest = latest});
    }

    // Every JSON reply is also checked for the "*" CORS header. The parse does not throw, so a
    // body that is not JSON fails the caller's comparison instead of aborting the test.
    static Json get_json(Client& client, const std::string& target, int status = 200) {
        const auto reply = client.get(target);
        EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target;
        return Json::parse(reply.body, nullptr, false);
    }
    // Extracts an archive whole through the file listing.
    static void extract(Client& client, const std::string& id) {
        // The file listing is the request that extracts an archive whole. ASSERT_EQ inside a void
        // helper returns only from the helper, so the calling test goes on after a failure here.
        ASSERT_EQ(client.get(P + "/results/" + id + "/files").status, 200);
    }
    static std::string section_path(const std::string& id, const std::string& section) {
        return P + "/results/" + id + "/sections/" + section;
    }

    // This is a raw pointer because it lives from SetUpTestSuite to TearDownTestSuite, across
    // every test instance.
    static ViewerEnvironment* env_;
    std::shared_ptr<ServerLogCapture> log_;
};

ViewerEnvironment* Server::env_ = nullptr;

// One refused request: the target, the status the server must answer, and the `detail` text of its
// JSON body.
struct Expected {
    std::string target;
    int status;
    std::string detail;
};

// detail() falls back to "<body>" when the reply is not a JSON object with "detail", so a mismatch
// shows the raw body. Error replies must carry the CORS header as well.
void expect_errors(Client& client, const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
        const auto reply = client.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(detail(reply), c.detail) << c.target;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << c.target;
    }
}

// --- Construction and routing ---------------------------------------------------------------

TEST_F(Server, RegistersTheRouteTableInOrderWithTheDocumentPagesBeforeTheCatchAll) {
    // Routes are matched in the order they are registered. The htmlviewer page (index 14) and the
    // swagger pages must come before "redirect" and "static", or the catch-all would take their
    // paths.
    auto app = make_server();
    std::vector<std::string> names;
    for (const auto& route : app->routes()) names.push_back(route.name());
    const std::vector<std::string> expected{"results_list",  "results",          "sections",     "commands",
                                            "files",         "filebytes",        "filelines",    "download_archive",
                                            "download_file", "log_save",         "logfile_sec",  "logfile_sec_line",
                                            "logfile_cmd",   "logfile_cmd_line", "htmlviewer",   "index",
                                            "redirect",      "swagger.docs",     "swagger.spec", "static"};
    EXPECT_EQ(names, expected);
    // The filename pattern accepts only a lowercase .html or .pdf ending. The front-end test shows
    // that "report.txt" and "REPORT.HTML" fall through to the index page.
    EXPECT_EQ(app->routes()[14].path(), "/results/{result_uuid}/archive/{filename:(?s:.+)\\.(html|pdf)}");
    EXPECT_EQ(app->res_uuid, kDemo); // the opened zip keeps the identifier it was indexed under
    // The catalogue indexes all five fixture zips, including the damaged one and the unparsable
    // one.
    EXPECT_EQ(app->archives->archive_index.size(), 5u);
    EXPECT_EQ(app->middlewares.size(), 1u);
}

// The local server's order: its own routes first, then the server; its override is routed.
class LateServer : public LogViewerServer {
public:
    // The Deferred tag builds the server without routes. The subclass can then register "socket"
    // first, and construct() appends the standard table after it.
    explicit LateServer(Options options) : LogViewerServer(Deferred{}) {
        add_get(
            "/socket.io/", [](tevik::http::Request&) { return hello(); }, "socket");
        construct(std::move(options));
    }
    tevik::runtime::Task<tevik::http::Response> results_list(tevik::http::Request& request) override {
        // This override is reached through the route table. It answers 400 while no result is
        // open, and otherwise defers to the base list.
        if (!res_uuid) co_return error_reply("Job is still running", 400);
        co_return co_await LogViewerServer::results_list(request);
    }

private:
    static tevik::runtime::Task<tevik::http::Response> hello() { co_return tevik::http::text_response("hi"); }
};

TEST_F(Server, TwoPhaseConstructionKeepsEarlierRoutesFirstAndRoutesOverrides) {
    // Empty options open no archive, so res_uuid stays empty and the override refuses the list.
    LateServer live(LogViewerServer::Options{});
    ASSERT_EQ(live.routes().front().name(), "socket");
    EXPECT_FALSE(live.res_uuid);
    serve(live, [&](Client& client) {
        EXPECT_EQ(client.get("/socket.io/").body, "hi");
        expect_errors(client, {{P + "/results", 400, "Job is still running"}});
        // Once res_uuid is set, the base list runs. With limit=1 it returns only the newest
        // archive, which is the damaged one.
        live.res_uuid = kDemo;
        EXPECT_EQ(get_json(client, P + "/results?limit=1")["results"][0]["result_id"], "LOG0000005");
    });
}

// Paths that only the front end knows are given index.html with status 200, so a page reload at
// such an address still loads the viewer. This includes archive names outside the html/pdf
// pattern.
TEST_F(Server, RoutesPathsAtTheRootToTheFrontEnd) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        const std::string index = read_file(env_->here() / "static" / "index.html");
        const std::string archive = "/results/" + std::string(kDemo) + "/archive/";
        for (const std::string& target : Texts{"/results", "/results/", "/results/LOG9999999/sections/1?x=1",
                                               archive + "report.txt", archive + "REPORT.HTML"}) {
            const auto reply = client.get(target);
            EXPECT_EQ(reply.status, 200) << target;
            EXPECT_EQ(reply.body, index) << target;
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target;
        }
        // The query string is ignored when a static file is looked up.
        const auto script = client.get("/js/app.js?v=2");
        EXPECT_EQ(script.status, 200);
        EXPECT_EQ(script.body, read_file(env_->here() / "static" / "js" / "app.js"));
        EXPECT_EQ(script.header("Access-Control-Allow-Origin"), "*");
        // Anything else redirects like "/", also names that try to leave "static".
        for (const std::string& target : Texts{"/", "/nothing.js", P + "/unknown", P + "/results/" + kDemo + "/nope",
                                               "/%2e%2e/secret.txt", "/js/%2E%2E/%2e%2e/secret.txt", "/js//app.js"}) {
            const auto reply = client.get(target);
            EXPECT_EQ(reply.status, 302) << target;
            EXPECT_EQ(reply.header("Location"), "/results") << target;
        }
        // HEAD takes the same route as GET and answers 200 with no body.
        const auto head = client.request("HEAD", "/results");
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
    });
}

TEST_F(Server, RedirectLeadsToTheOpenedResultOnlyWithLatest) {
    auto app = make_server(true);
    serve(*app, [&](Client& client) {
        // With latest set, both "/" and an unknown path lead to the opened result. Once res_uuid
        // is reset they lead to the list.
        EXPECT_EQ(client.get("/").header("Location"), "/results/LOG0000001");
        EXPECT_EQ(client.get("/missing").header("Location"), "/results/LOG0000001");
        app->res_uuid.reset();
        EXPECT_EQ(client.get("/").header("Location"), "/results");
    });
}

TEST_F(Server, ServesTheApiDocumentPageAheadOfTheCatchAll) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        // The page refers to the vendored swagger assets and to the spec route, which is served
        // before the catch-all.
        const auto page = client.get("/api/doc");
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("/vendor/swagger-ui/swagger-ui-bundle.js"), std::string::npos);
        EXPECT_NE(page.body.find("/vendor/swagger-ui/swagger-ui.css"), std::string::npos);
        EXPECT_NE(page.body.find("/api/doc/swagger.json"), std::string::npos);
        // The served spec gives version 1.0.0, while the fixture file writes 0.0.1.
        const Json document = Json::parse(client.get("/api/doc/swagger.json").body);
        EXPECT_EQ(document["info"]["version"], "1.0.0");
        EXPECT_EQ(document["info"]["title"], "Log viewer");
    });
}

TEST_F(Server, StartsWithoutTheApiDocumentWhenItCannotBeRead) {
    // The document is moved away only while the server is built and is put back right after. The
    // later 302 therefore shows that the server reads it once, at construction, and does not look
    // again.
    fs::rename(env_->here() / "logviewer-api.yaml", env_->here() / "away.yaml");
    auto app = make_server();
    fs::rename(env_->here() / "away.yaml", env_->here() / "logviewer-api.yaml");
    EXPECT_TRUE(log_->has(logging::INFO, "Can not serve swagger doc."));
    serve(*app, [&](Client& client) {
        EXPECT_EQ(client.get("/api/doc").status, 302);
        // The rest of the API still works without the document.
        EXPECT_EQ(get_json(client, P + "/results")["count"], 5);
    });
}

// --- Guard and error middleware ---------------------------------------------------------------

TEST_F(Server, GuardAnswers404ForUnknownIdentifiersOnEveryArchiveRoute) {
    // Every archive route is listed here, including the root-level archive page. An identifier in
    // the wrong form (not-an-id) gets the same 404 as an unknown one.
    auto app = make_server();
    serve(*app, [&](Client& client) {
        const std::string R = P + "/results/LOG7654321";
        const std::string S = R + "/sections/1";
        std::vector<Expected> cases;
        for (const std::string& target :
             Texts{R, S, S + "/commands", R + "/files", R + "/files/a.txt", R + "/filelines/a.txt", R + "/download",
                   R + "/download/a.txt", S + "/log_save", S + "/log", S + "/logline", S + "/commands/x/log",
                   S + "/commands/x/logline", "/results/LOG7654321/archive/report.html", P + "/results/not-an-id"})
            cases.push_back({target, 404, "Failed to retrive the result"});
        expect_errors(client, cases);
    });
    // The guard logs one DEBUG line per refused identifier.
    EXPECT_TRUE(log_->has(logging::DEBUG, "Result with id LOG7654321 does not exist."));
    // The guard stops before any handler: nothing but its own lines was logged.
    for (const auto& entry : log_->entries()) EXPECT_EQ(entry.message.rfind("Result with id", 0), 0u);
}

// Each oversized or malformed request uses its own connection, so whatever happens to that
// connection after the error cannot reach the next case. The last client shows that the server
// still answers.
TEST_F(Server, MiddlewareAnswersFailuresAsErrorRepliesAndServingGoesOn) {
    auto app = make_server();
    serve_port(*app, [&](unsigned short port) {
        {
            Client client(port);
            // An unsupported method gets a JSON 405 with the CORS header and no Allow header.
            const auto post = client.request("POST", P + "/results", "Content-Length: 0\r\n");
            EXPECT_EQ(post.status, 405);
            EXPECT_EQ(detail(post), "Method Not Allowed");
            EXPECT_EQ(post.header("Access-Control-Allow-Origin"), "*");
            EXPECT_FALSE(post.has("Allow"));
            EXPECT_EQ(client.request("DELETE", "/").status, 405);
            // An uncaught failure: saving a section of an archive that does not parse.
            const auto crash = client.get(section_path(kUnparsable, "1") + "/log_save");
            EXPECT_EQ(crash.status, 500);
            EXPECT_EQ(detail(crash), "Internal Server Error Occured");
        }
        {
            Client client(port);
            // A 9000-byte target exceeds the request-line bound and gets 414. A 20000-byte header
            // gets 431. A NUL byte in the path gets 400.
            EXPECT_EQ(client.get("/" + std::string(9000, 'a')).status, 414);
        }
        {
            Client client(port);
            EXPECT_EQ(client.get("/", "X-Big: " + std::string(20000, 'b') + "\r\n").status, 431);
        }
        {
            Client client(port);
            EXPECT_EQ(client.get("/results/%00/archive/a.html").status, 400);
        }
        Client client(port);
        EXPECT_EQ(get_json(client, P + "/results")["count"], 5);
    });
    // The uncaught failure must have been logged at DEBUG with the generic text and with exception
    // information attached (with_stack).
    bool logged = false;
    for (const auto& entry : log_->entries())
        logged |= entry.level == logging::DEBUG && entry.message == "Internal Server Error Occured" && entry.with_stack;
    EXPECT_TRUE(logged);
}

// --- Results, sections, commands --------------------------------------------------------------

TEST_F(Server, ListsArchivesNewestFirstInPages) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        const Json all = get_json(client, P + "/results");
        EXPECT_EQ(all["count"], 5);
        std::vector<std::string> ids;
        for (const auto& row : all["results"]) ids.push_back(row["result_id"]);
        EXPECT_EQ(ids, (std::vector<std::string>{kDamaged, kUnparsable, kRobot, kCustom, kDemo}));
        // A zip that cannot be opened is listed with only its identifier, location and the
        // "errored" status.
        EXPECT_EQ(all["results"][0], Json({{"result_id", kDamaged},
                                           {"archive_location", env_->zip("damaged.zip").string()},
                                           {"status", "errored"}}));
        EXPECT_EQ(all["results"][4]["status"], "completed");
        EXPECT_EQ(all["results"][4]["suite_name"], "core_routing_regression");

        // offset=1 skips the newest archive, and limit=2 keeps two. count is still the total of
        // five. An offset past the end gives an empty page, not an error.
        const Json page = get_json(client, P + "/results?offset=1&limit=2");
        EXPECT_EQ(page["count"], 5);
        ASSERT_EQ(page["results"].size(), 2u);
        EXPECT_EQ(page["results"][0]["result_id"], kUnparsable);
        EXPECT_EQ(get_json(client, P + "/results?offset=9")["results"], Json::array());

        std::vector<Expected> refused;
        // Negative, zero, non-integer, fractional, overflowing and NUL values are all answered
        // with the same 500.
        for (const std::string& query : Texts{"offset=-1", "limit=0", "limit=-3", "limit=ten", "offset=1.5",
                                              "offset=99999999999999999999", "limit=%00"})
            refused.push_back({P + "/results?" + query, 500, "Failed to retrieve results"});
        expect_errors(client, refused);
    });
}

TEST_F(Server, ListOfAnEmptyCatalogueIsEmpty) {
    // The catalogue is pointed at a directory that does not exist. This ScopedEnv restores the
    // suite's variable when the test ends.
    ScopedEnv empty("TEVIK_ARCHIVES_DIR", (env_->root() / "nothing-here").string());
    // A default-constructed server opens no archive, so res_uuid is empty.
    LogViewerServer app;
    EXPECT_FALSE(app.res_uuid);
    serve(app, [&](Client& client) {
        EXPECT_EQ(get_json(client, P + "/results?offset=0&limit=10"), Json({{"count", 0}, {"results", Json::array()}}));
    });
}

// Walks from the result to the first section that has device commands, then to one command's log.
// The steps check that the section route returns the same object the result embeds, and that
// execute_id stays stable between calls.
TEST_F(Server, ServesTheResultChainFromListToOneCommandLog) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        const Json result = get_json(client, P + "/results/" + kDemo);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result["meta"]["suite_name"], "core_routing_regression");

        // The first section whose log holds device commands.
        std::string section_id;
        Json executions;
        for (const auto& script : result["scripts"]) {
            // value() with a default tolerates a script that has no "sections" key.
            for (const auto& section : script.value("sections", Json::array())) {
                const std::string id = section["id"];
                executions = get_json(client, section_path(kDemo, id) + "/commands");
                if (!executions.empty()) {
                    section_id = id;
                    EXPECT_EQ(get_json(client, section_path(kDemo, id)), section);
                    break;
                }
            }
            if (!section_id.empty()) break;
        }
        ASSERT_FALSE(section_id.empty());
        const std::string execute_id = executions[0]["execute_id"];
        const std::string base = section_path(kDemo, section_id) + "/commands/" + execute_id;
        const Json log = get_json(client, base + "/log");
        // The command log ignores offset, limit and raw: that query returns the same object as
        // plain /log.
        EXPECT_EQ(get_json(client, base + "/logline?offset=3&limit=1&raw=1"), log);
        std::vector<std::string> keys;
        for (const auto& item : log.items()) keys.push_back(item.key());
        // The command log has exactly these three keys. It has none of the span keys of a section
        // window.
        EXPECT_EQ(keys, (std::vector<std::string>{"count", "file_content", "section_name"}));
        EXPECT_NE(log["file_content"].get<std::string>().find("+++"), std::string::npos);
        // The same identifier finds the same execution again.
        EXPECT_EQ(get_json(client, section_path(kDemo, section_id) + "/commands")[0]["execute_id"], execute_id);

        const std::string S = section_path(kDemo, section_id);
        // An unknown execute_id is 404, while section identifiers outside the result (0, 99999)
        // are 500. An execute_id that is valid for another section does not resolve under section
        // 0.
        expect_errors(client, {
                                  {S + "/commands/nope/log", 404, "Command log reading got exception."},
                                  {section_path(kDemo, "0"), 500, "Failed to retrieve the section"},
                                  {section_path(kDemo, "99999"), 500, "Failed to retrieve the section"},
                                  {section_path(kDemo, "0") + "/commands", 500, "Failed to retrieve the command"},
                                  {section_path(kDemo, "0") + "/commands/" + execute_id + "/log", 500,
                                   "Invalid command - " + execute_id + ", command could not be read."},
                                  {P + "/results/" + kUnparsable, 500, "Failed to retrieve the result"},
                                  {section_path(kUnparsable, "1"), 500, "Failed to retrieve the section"},
                              });
    });
}

// Section 1's span (bytes 100..150) holds no command. Section 3 covers the whole log and holds the
// single "show version" command of r1.
TEST_F(Server, CommandLogNamesTheSectionByStepNameWhenItHasNoSectionName) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        // The parse cache, with its sections, is only found after extraction. Before it, a
        // skeleton result would have none of these sections.
        extract(client, kCustom);
        EXPECT_EQ(get_json(client, section_path(kCustom, "1") + "/commands"), Json::array());
        const Json executions = get_json(client, section_path(kCustom, "3") + "/commands");
        ASSERT_EQ(executions.size(), 1u);
        EXPECT_EQ(executions[0]["device"], "r1");
        const std::string execute_id = executions[0]["execute_id"];
        const Json log = get_json(client, section_path(kCustom, "3") + "/commands/" + execute_id + "/log");
        EXPECT_EQ(log["section_name"], "step_only");
        EXPECT_NE(log["file_content"].get<std::string>().find("Version 1.0"), std::string::npos);
    });
}

// --- Section log windows ------------------------------------------------------------------------

TEST_F(Server, SectionLogWindowsCarryTheSpanAndSectionKeys) {
    auto app = make_server();
    const std::string log = task_log();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        const std::string S1 = section_path(kCustom, "1");
        const Json chars = get_json(client, S1 + "/log");
        EXPECT_EQ(chars, Json({{"count", 50},
                               {"file_content", log.substr(100, 50)},
                               {"start", 100},
                               {"file_name", "TaskLog.Task-1"},
                               {"end", 150},
                               {"section_name", "common_setup"},
                               {"section_result", "passed"},
                               {"result_id", kCustom}}));
        // Lines: whole lines until the span is passed; count is still the span's size.
        const Json lines = get_json(client, S1 + "/logline");
        EXPECT_EQ(lines["count"], 50);
        EXPECT_EQ(lines["file_content"], log.substr(100, 60));
        EXPECT_EQ(get_json(client, S1 + "/log?offset=10&limit=5")["file_content"], log.substr(110, 5));
        EXPECT_EQ(get_json(client, S1 + "/logline?offset=1&limit=1")["file_content"], log.substr(120, 40));

        // A span to the end of the log, a section named by its step.
        const Json whole = get_json(client, section_path(kCustom, "3") + "/log");
        EXPECT_EQ(whole["end"], -1);
        EXPECT_EQ(whole["count"], -1);
        EXPECT_EQ(whole["file_content"], log);
        EXPECT_TRUE(whole["section_name"].is_null());
        EXPECT_TRUE(whole["section_result"].is_null());
    });
}

// A truthy raw flag replaces the object with the bare span text. " on " (percent-encoded blanks)
// is trimmed, and "2" and "raw" count as false.
TEST_F(Server, SectionLogRawFlagGivesTheBareContentInAnySpelling) {
    auto app = make_server();
    const std::string log = task_log();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        const std::string S1 = section_path(kCustom, "1");
        for (const std::string& flag : Texts{"1", "true", "TRUE", "Yes", "%20on%20", "t"})
            EXPECT_EQ(get_json(client, S1 + "/log?raw=" + flag), log.substr(100, 50)) << flag;
        for (const std::string& flag : Texts{"0", "false", "no", "", "raw", "2"})
            EXPECT_TRUE(get_json(client, S1 + "/log?raw=" + flag).is_object()) << flag;
    });
}

TEST_F(Server, SectionLogWindowFailures) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        extract(client, kRobot);
        const std::string S1 = section_path(kCustom, "1");
        // The bounds text is one message for either bad value.
        const std::string bounds = "offset must be greater or equal to 0, limit must be greater than 0";
        // A value that does not parse as an integer, or that overflows, gets the generic 500
        // rather than the bounds message. An offset equal to the span size (50) leaves no window,
        // whether or not raw is set.
        expect_errors(client, {
                                  {S1 + "/log?offset=-1", 500, bounds},
                                  {S1 + "/log?limit=0", 500, bounds},
                                  {S1 + "/logline?limit=-2", 500, bounds},
                                  {S1 + "/log?offset=x", 500, "Internal Server Error Occured"},
                                  {S1 + "/log?limit=1e3", 500, "Internal Server Error Occured"},
                                  {S1 + "/log?limit=99999999999999999999", 500, "Internal Server Error Occured"},
                                  // Past the span's end there is no window.
                                  {S1 + "/log?offset=50", 500, "Can not get log content of the section!"},
                                  {S1 + "/log?offset=50&raw=1", 500, "Can not get log content of the section!"},
                                  {section_path(kCustom, "2") + "/log", 404, "Section 2 doesn't have a logfile."},
                                  {section_path(kCustom, "2") + "/logline", 404, "Section 2 doesn't have a logfile."},
                                  {section_path(kCustom, "77") + "/log", 500, "Internal Server Error Occured"},
                                  {section_path(kUnparsable, "1") + "/log", 400,
                                   "Invalid section - 1, section could not be read."},
                                  {section_path(kRobot, "1") + "/logline", 400,
                                   "Service not yet supports logline read and save on robot format!"},
                                  {section_path(kRobot, "77") + "/logline", 400,
                                   "Service not yet supports logline read and save on robot format!"},
                                  // The bounds are checked before the format.
                                  {section_path(kRobot, "1") + "/logline?limit=0", 500, bounds},
                              });
    });
    // The robot refusal is also logged at DEBUG.
    EXPECT_TRUE(log_->has(logging::DEBUG, "Service not yet supports logline read and save on robot format!"));
}

TEST_F(Server, SectionLogOfAMissingTaskLogIsA404) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        // archive_index is ordered by identifier, so index 1 is custom.zip. Its extraction
        // directory is where the task log was unpacked.
        const fs::path task = fs::path(app->archives->archive_index[1].second->dir) / "TaskLog.Task-1";
        fs::remove(task);
        // When the span's file is missing from disk, the answer is a 404, not the generic 500.
        expect_errors(client, {{section_path(kCustom, "1") + "/log", 404, "Section 1 log reading got exceptions"}});
    });
}

// --- Section log save -----------------------------------------------------------------------------

TEST_F(Server, SavesTheSectionLogPrivatelyInTmpAndSendsIt) {
    auto app = make_server();
    const std::string saved = "/tmp/" + kSavedId + ".log";
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        // Two rounds show that an existing saved file is replaced and not refused. Each reply is
        // the span 100..150, and the copy in /tmp is byte for byte the same.
        for (int round = 0; round < 2; ++round) {
            const auto reply = client.get(section_path(kCustom, "1") + "/log_save");
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, task_log().substr(100, 50));
            EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=" + kSavedId + ".log");
            EXPECT_EQ(reply.header("Content-Type"), "application/force-download");
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(read_file(saved), reply.body);
        }
        struct stat status {};
        ASSERT_EQ(::stat(saved.c_str(), &status), 0);
        // The saved file is readable by its owner only.
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // A section_id with separators stays one name directly in /tmp.
        const auto evil = client.get(section_path(kCustom, "4") + "/log_save");
        EXPECT_EQ(evil.status, 200);
        EXPECT_EQ(evil.header("Content-Disposition"), "attachment; filename=.._" + kSavedId + "_x.log");
        EXPECT_FALSE(fs::exists("/" + kSavedId));
        // Not ASCII goes percent-encoded; a control character cannot stand in a header.
        const auto odd = client.get(section_path(kCustom, "5") + "/log_save");
        EXPECT_EQ(odd.status, 200);
        // In the quoted fallback, both the non-ASCII letter and the tab become '_'. filename*
        // percent-encodes the letter, but a tab is still written as '_'.
        EXPECT_EQ(odd.header("Content-Disposition"),
                  "attachment; filename=\"" + kSavedId + "-__.log\"; filename*=UTF-8''" + kSavedId + "-%C3%A9_.log");

        // Never written through a link planted under the name.
        fs::remove(saved);
        const fs::path target = env_->root() / "link-target";
        write_file(target, "keep");
        fs::create_symlink(target, saved);
        const auto linked = client.get(section_path(kCustom, "1") + "/log_save");
        EXPECT_EQ(linked.status, 500);
        EXPECT_EQ(detail(linked).rfind("Exception encountered when read and save log content of a section: ", 0), 0u);
        EXPECT_EQ(read_file(target), "keep");
    });
}

// A span far larger than WINDOW_BYTES must be saved whole. The save is not cut at one window, and
// no two-byte letter is split at a chunk boundary.
TEST_F(Server, SavesASpanLongerThanAWindowWhole) {
    // A line of 6 MB of two-byte letters, one byte off any even boundary, then the case's last
    // lines. The span's size counts characters.
    std::string span = "x";
    // "x" plus 3,000,000 two-byte letters is 6,000,001 bytes, an odd count, so byte chunks do not
    // end on letter boundaries.
    for (int i = 0; i < 3'000'000; ++i) span += "\xc3\xa9";
    span += "\n";
    for (int i = 1; i <= 30; ++i) span += "line " + std::to_string(i) + " of the case\n";
    span += "result: PASSED\n";
    ASSERT_GT(span.size(), tevik::log::commands::WINDOW_BYTES);
    const std::string before = "before\n";
    Scratch scratch;
    // log_size counts characters (utf8_length), not bytes. log_start is 7, the length of
    // "before\n", where characters and bytes agree.
    one_section_zip(scratch.path / "long.zip",
                    {{"id", "1"},
                     {"section_id", kSavedId + "-long"},
                     {"section_name", "long_line"},
                     {"log_file", "TaskLog.Task-1"},
                     {"log_start", before.size()},
                     {"log_size", tevik::py::utf8_length(span)}},
                    before + span + "after\n");
    // This zip lies outside the suite's archive directory, so its identifier is read from res_uuid
    // and not assumed.
    LogViewerServer app({.archive = Archive::create((scratch.path / "long.zip").string())});
    serve(app, [&](Client& client) {
        extract(client, *app.res_uuid);
        const auto reply = client.get(section_path(*app.res_uuid, "1") + "/log_save");
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(span.size()));
        EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=" + kSavedId + "-long.log");
        // EXPECT_TRUE with == is used so that a failure prints only the size and not two
        // multi-megabyte strings.
        EXPECT_TRUE(reply.body == span) << "a body of " << reply.body.size() << " bytes";
        EXPECT_TRUE(read_file("/tmp/" + kSavedId + "-long.log") == span);
    });
}

// Save failures other than the format refusal come as 500s whose detail is the fixed prefix
// followed by the cause.
TEST_F(Server, SectionLogSaveFailures) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        extract(client, kRobot);
        const std::string prefix = "Exception encountered when read and save log content of a section: ";
        expect_errors(client,
                      {
                          {section_path(kCustom, "2") + "/log_save", 500, prefix + "Section 2 doesn't have a logfile."},
                          {section_path(kCustom, "6") + "/log_save", 500, prefix + "the section's span is empty"},
                          {section_path(kRobot, "1") + "/log_save", 400,
                           "Service not yet supports log read and save on robot format!"},
                          {section_path(kRobot, "99") + "/log_save", 400,
                           "Service not yet supports log read and save on robot format!"},
                      });
        // For an unknown section only the prefix is fixed; the cause that follows it is not
        // checked.
        const auto unknown = client.get(section_path(kCustom, "99") + "/log_save");
        EXPECT_EQ(unknown.status, 500);
        EXPECT_EQ(detail(unknown).rfind(prefix, 0), 0u);
    });
    // The failing saves of sections 2 and 6 write nothing under their section_id names.
    EXPECT_FALSE(fs::exists("/tmp/no_log.log"));
    EXPECT_FALSE(fs::exists("/tmp/empty_log.log"));
}

// --- Files and downloads --------------------------------------------------------------------------

TEST_F(Server, ListsTheArchiveFilesAndReadsWindowsByRoute) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        // This listing also extracts custom.zip. A second listing gives the same entries.
        const Json listing = get_json(client, P + "/results/" + kCustom + "/files");
        std::vector<std::string> paths;
        for (const auto& entry : listing["results"]) paths.push_back(entry["item_path"]);
        EXPECT_NE(std::find(paths.begin(), paths.end(), "sub/dir/notes.txt"), paths.end());
        EXPECT_EQ(get_json(client, P + "/results/" + kCustom + "/files"), listing);

        const std::string R = P + "/results/" + kCustom;
        // count is the file's size in characters: "first\n" (6) + "second\n" (7) + "third\n" (6) =
        // 19. The character window at offset 6 with limit 3 gives "sec".
        EXPECT_EQ(get_json(client, R + "/files/sub/dir/notes.txt"),
                  Json({{"count", 19}, {"file_content", "first\nsecond\nthird\n"}}));
        EXPECT_EQ(get_json(client, R + "/files/sub/dir/notes.txt?offset=6&limit=3"),
                  Json({{"count", 19}, {"file_content", "sec"}}));
        // For the line window, count is the number of lines (3). Offset 1 with limit 1 gives
        // "second\n".
        EXPECT_EQ(get_json(client, R + "/filelines/sub/dir/notes.txt?offset=1&limit=1"),
                  Json({{"count", 3}, {"file_content", "second\n"}}));
        EXPECT_EQ(get_json(client, R + "/filelines/sub/dir/notes.txt?raw=yes"), "first\nsecond\nthird\n");
        EXPECT_EQ(get_json(client, R + "/files/sub/dir/notes.txt?limit=99999999999999")["file_content"],
                  "first\nsecond\nthird\n");
        // The route decides, not a folder named "filelines" inside the archive.
        EXPECT_EQ(get_json(client, R + "/files/filelines/f.txt?limit=1"), Json({{"count", 4}, {"file_content", "a"}}));
        EXPECT_EQ(get_json(client, R + "/filelines/filelines/f.txt?limit=1"),
                  Json({{"count", 2}, {"file_content", "a\n"}}));
        // Past the end: no window.
        EXPECT_TRUE(get_json(client, R + "/files/sub/dir/notes.txt?offset=19").is_null());
        // The file windows do not parse, so an unparsable archive still serves its files.
        extract(client, kUnparsable);
        EXPECT_EQ(get_json(client, P + "/results/" + kUnparsable + "/filelines/notes.txt")["count"], 1);
    });
}

TEST_F(Server, FileWindowsRefuseMissingFilesBadPagesAndEscapes) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        const std::string R = P + "/results/" + kCustom;
        std::vector<Expected> cases;
        // Each pair is the request suffix and the name shown in the detail text, which is the
        // decoded path. Missing files, a directory, bad paging, encoded and plain dot segments, an
        // absolute path and an empty segment are all refused with the same 404 on both routes.
        const std::vector<std::pair<std::string, std::string>> refused{
            {"nope.txt", "nope.txt"},
            {"sub/dir", "sub/dir"},
            {"sub/dir/notes.txt?offset=-1", "sub/dir/notes.txt"},
            {"sub/dir/notes.txt?limit=0", "sub/dir/notes.txt"},
            {"sub/dir/notes.txt?limit=abc", "sub/dir/notes.txt"},
            {"sub/dir/notes.txt?limit=99999999999999999999", "sub/dir/notes.txt"},
            {"..%2f..%2fetc%2fpasswd", "../../etc/passwd"},
            {"%2e%2e/%2E%2E/etc/passwd", "../../etc/passwd"},
            {"sub/../../x", "sub/../../x"},
            {"/etc/passwd", "/etc/passwd"},
            {"sub//dir/notes.txt", "sub//dir/notes.txt"},
        };
        for (const auto& [name, shown] : refused)
            for (const std::string& route : Texts{"/files/", "/filelines/"})
                cases.push_back({R + route + name, 404, "Failed to read file - " + shown});
        // Past the end of a character window there is no content to give bare.
        cases.push_back(
            {R + "/files/sub/dir/notes.txt?offset=19&raw=1", 404, "Failed to read file - sub/dir/notes.txt"});
        expect_errors(client, cases);
        // Damaged archives list nothing.
        expect_errors(client, {{P + "/results/" + kDamaged + "/files", 500, "Failed to retrieve the file list"}});
    });
}

TEST_F(Server, AHugeLineComesCutToTheBoundWhileOtherRequestsAreAnswered) {
    using tevik::log::commands::WINDOW_BYTES;
    // One line of 128 MiB (sparse on disk past its start, so made at once), then a short one.
    Scratch scratch;
    // The file is WINDOW_BYTES + 1 'x' bytes, then extended to 128 MiB. resize_file fills the
    // extension with zero bytes, so the first line has no newline until the appended "\nafter\n",
    // and the file has two lines.
    const fs::path huge = scratch.path / "huge.log";
    write_file(huge, std::string(WINDOW_BYTES + 1, 'x'));
    fs::resize_file(huge, std::uintmax_t{128} << 20);
    append_file(huge, "\nafter\n");
    // The zip writer reads the member from the file's path. The large file is removed once it is
    // packed, leaving only the zip.
    tevik::zip::write_zip(scratch.path / "huge.zip", {{"huge.log", huge}});
    fs::remove(huge);
    LogViewerServer app({.archive = Archive::create((scratch.path / "huge.zip").string())});
    const std::string R = P + "/results/" + *app.res_uuid;

    serve_port(app, [&](unsigned short port) {
        Client client(port);
        extract(client, *app.res_uuid);
        std::atomic<bool> done = false;
        tevik::http::testing::Reply cut;
        // A second connection asks for the huge line while the main client keeps asking for the
        // list. `cut` is read only after join, which orders the thread's write before the read.
        std::thread window([&] {
            Client own(port);
            cut = own.get(R + "/filelines/huge.log?offset=0&limit=10");
            done = true;
        });
        // The line is scanned on the pool and its reply written there: the loop keeps serving.
        int answered = 0;
        while (!done) answered += client.get(P + "/results").status == 200;
        window.join();
        // At least two list replies while the scan runs show that the loop was not blocked by it.
        EXPECT_GE(answered, 2);

        ASSERT_EQ(cut.status, 200);
        const Json first = Json::parse(cut.body);
        // count is still the file's two lines. The first line is cut to WINDOW_BYTES, and
        // "truncated" says so.
        EXPECT_EQ(first["count"], 2);
        EXPECT_EQ(first["file_content"].get_ref<const std::string&>().size(), WINDOW_BYTES);
        EXPECT_EQ(first["truncated"], true);
        // The short second line comes back whole, and its reply has no "truncated" key.
        EXPECT_EQ(get_json(client, R + "/filelines/huge.log?offset=1&limit=5"),
                  Json({{"count", 2}, {"file_content", "after\n"}}));
        // A large limit of characters stops at the bound too; a bare text says it by a header.
        const Json chars = get_json(client, R + "/files/huge.log?limit=999999999999");
        EXPECT_EQ(chars["file_content"].get_ref<const std::string&>().size(), WINDOW_BYTES);
        EXPECT_EQ(chars["truncated"], true);
        // A bare reply cannot carry the flag in its body, so it comes as the Window-Truncated
        // header. The body is still a JSON string of WINDOW_BYTES characters.
        const auto raw = client.get(R + "/files/huge.log?limit=999999999999&raw=1");
        EXPECT_EQ(raw.header("Window-Truncated"), "true");
        EXPECT_EQ(Json::parse(raw.body).get_ref<const std::string&>().size(), WINDOW_BYTES);
        EXPECT_FALSE(client.get(R + "/filelines/huge.log?offset=1&raw=1").has("Window-Truncated"));
    });
}

TEST_F(Server, FilesWhoseNamesHoldBlanksOpenAndDownloadLikeAnyOther) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kCustom);
        const std::string R = P + "/results/" + kCustom;
        struct Case {
            std::string path, content, disposition;
        };
        // A blank keeps the name quoted in Content-Disposition. A tab cannot stand in a header, so
        // it becomes '_', and the result is a plain token.
        for (const auto& c : std::vector<Case>{
                 {"screen%20shot%201.png", "not a picture\n", "attachment; filename=\"screen shot 1.png\""},
                 {"sub/tab%09here.txt", "tabbed\n", "attachment; filename=tab_here.txt"},
             }) {
            // count is the content's length, because each content here is one short line.
            const auto size = static_cast<std::int64_t>(c.content.size());
            EXPECT_EQ(get_json(client, R + "/files/" + c.path), Json({{"count", size}, {"file_content", c.content}}));
            EXPECT_EQ(get_json(client, R + "/filelines/" + c.path), Json({{"count", 1}, {"file_content", c.content}}));
            const auto download = client.get(R + "/download/" + c.path);
            EXPECT_EQ(download.status, 200) << c.path;
            EXPECT_EQ(download.body, c.content) << c.path;
            EXPECT_EQ(download.header("Content-Disposition"), c.disposition) << c.path;
            // The page's own address of the file is the front end's.
            EXPECT_EQ(client.get("/results/" + std::string(kCustom) + "/files/" + c.path).body,
                      read_file(env_->here() / "static" / "index.html"))
                << c.path;
        }
        // The root-level HTML route decodes %20 like the API routes do.
        const auto report = client.get("/results/" + std::string(kCustom) + "/archive/run%20report.html");
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.body, "<html><body>run report</body></html>\n");
        // Blanks lead no name out of the extraction directory.
        std::vector<Expected> cases;
        // Blanks and a trailing encoded newline do not change how names are checked. The expected
        // detail is built with the same decode_path the server uses, so it shows the decoded name.
        for (const std::string name :
             {"%20/../../etc/passwd", "sub/%09/../../../etc/passwd", "%20", "sub/dir/notes.txt%0A"})
            for (const std::string& route : Texts{"/files/", "/filelines/"})
                cases.push_back({R + route + name, 404, "Failed to read file - " + *tevik::http::decode_path(name)});
        // The download and archive routes answer such names with their own 500 messages instead of
        // a 404.
        cases.push_back({R + "/download/%20/../../etc/passwd", 500, "Failed to download the file"});
        cases.push_back(
            {"/results/" + std::string(kCustom) + "/archive/%20/../../x.html", 500, "Failed to serve the file"});
        expect_errors(client, cases);
    });
}

TEST_F(Server, DownloadsFilesOnlyOnceTheArchiveIsExtracted) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        const std::string R = P + "/results/" + kCustom;
        // Downloads read from the extraction directory. Before any listing the file is not there,
        // and the detail names its full path.
        const std::string dir = app->archives->archive_index[1].second->dir;
        expect_errors(client, {{R + "/download/report.html", 500, "File not found - " + dir + "/report.html"}});
        extract(client, kCustom);
        const auto file = client.get(R + "/download/sub/dir/notes.txt");
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body, "first\nsecond\nthird\n");
        EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=notes.txt");
        EXPECT_EQ(file.header("Content-Type"), "application/force-download");
        EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "*");
        // The base name goes as a token, quoted, or percent-encoded when it is not ASCII.
        for (const auto& [target, disposition] : std::vector<std::pair<std::string, std::string>>{
                 {"odd;name.log", "filename=\"odd;name.log\""},
                 {"r%C3%A9sum%C3%A9.log", "filename=\"r_sum_.log\"; filename*=UTF-8''r%C3%A9sum%C3%A9.log"},
                 {"sub/dir/notes.txt", "filename=notes.txt"}}) {
            const auto reply = client.get(R + "/download/" + target);
            EXPECT_EQ(reply.status, 200) << target;
            EXPECT_EQ(reply.header("Content-Disposition"), "attachment; " + disposition) << target;
        }
        // A directory, encoded dot segments and an empty first segment all fail with a 500 on the
        // download route.
        expect_errors(client, {
                                  {R + "/download/sub/dir", 500, "Failed to download the file"},
                                  {R + "/download/%2e%2e/%2e%2e/etc/passwd", 500, "Failed to download the file"},
                                  {R + "/download//etc/passwd", 500, "Failed to download the file"},
                              });

        // /download with no file name sends the zip itself, named after the zip's base name.
        const auto archive = client.get(R + "/download");
        EXPECT_EQ(archive.status, 200);
        EXPECT_EQ(archive.body, read_file(env_->zip("custom.zip")));
        EXPECT_EQ(archive.header("Content-Disposition"), "attachment; filename=custom.zip");
    });
}

TEST_F(Server, DownloadOfAZipGoneFromDiskIsNotFound) {
    const fs::path zip = env_->root() / "gone.zip";
    custom_zip(zip, "yaml");
    // A zip opened directly, outside the archive directory, gets the next free identifier after
    // the five fixtures.
    LogViewerServer app(LogViewerServer::Options{.archive = Archive::create(zip.string())});
    EXPECT_EQ(app.res_uuid, "LOG0000006");
    // The zip is removed after the server opened it. The download then fails with a 500 that names
    // the zip's path, not with a 404.
    fs::remove(zip);
    serve(app, [&](Client& client) {
        expect_errors(client, {{P + "/results/LOG0000006/download", 500, "File not found - " + zip.string()}});
    });
}

TEST_F(Server, ShowsArchiveHtmlUnchangedAtTheRoot) {
    auto app = make_server();
    serve(*app, [&](Client& client) {
        extract(client, kDemo);
        // Archive HTML is shown inline, byte for byte as packed. There is no Content-Disposition,
        // and the content type starts with text/html.
        const auto report = client.get("/results/" + std::string(kDemo) + "/archive/report.html");
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.body, read_file(kDemoDir / "report.html"));
        EXPECT_EQ(report.header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(report.has("Content-Disposition"));
        EXPECT_EQ(report.header("Content-Type").rfind("text/html", 0), 0u);
        expect_errors(client, {{"/results/" + std::string(kDemo) + "/archive/%2e%2e/%2e%2e/x.html", 500,
                                "Failed to serve the file"}});
        // Not under the prefix: there it is no route of its own.
        EXPECT_EQ(client.get(P + "/results/" + kDemo + "/archive/report.html").status, 302);
    });
}

// --- Paging and flags -------------------------------------------------------------------------------

TEST(Utils, IsTrueAcceptsTheUsualSpellings) {
    // Spellings are matched case-insensitively after trimming whitespace (" On\t"). Only 1, true,
    // t, yes, y and on count as true.
    for (const std::string& yes : Texts{"1", "true", "True", "TRUE", "t", "yes", "Y", "on", " On\t"})
        EXPECT_TRUE(commands::is_true(std::optional<std::string>(yes))) << yes;
    for (const std::string& no : Texts{"", "0", "false", "no", "off", "2", "truth", "n"})
        EXPECT_FALSE(commands::is_true(std::optional<std::string>(no))) << no;
    // A missing value counts as false.
    EXPECT_FALSE(commands::is_true(std::optional<std::string>()));
}

TEST(Utils, PaginateHandsTheQueryToTheReaderAndRefusesBadValues) {
    auto request_with = [](std::string query) {
        tevik::http::Request request;
        request.query_string = query;
        request.query_items = tevik::http::parse_query(query);
        return request;
    };
    auto page = [&](const std::string& query, std::optional<std::int64_t> default_limit) {
        auto request = request_with(query);
        // The reader echoes its arguments, so each result shows exactly what paginate passed to
        // it.
        commands::PageReader reader = [](std::int64_t offset, std::int64_t limit) -> tevik::runtime::Task<Json> {
            co_return Json{{"offset", offset}, {"limit", limit}};
        };
        return run(commands::paginate(request, std::move(reader), default_limit));
    };
    // Without a default limit of its own, paginate uses DEFAULT_PAGE_LIMIT.
    EXPECT_EQ(page("", std::nullopt), Json({{"offset", 0}, {"limit", commands::DEFAULT_PAGE_LIMIT}}));
    EXPECT_EQ(page("", 100), Json({{"offset", 0}, {"limit", 100}}));
    // With a repeated key, the first value wins (offset 7, not 9).
    EXPECT_EQ(page("offset=7&limit=3&offset=9", 100), Json({{"offset", 7}, {"limit", 3}}));
    // An explicit plus sign, digit-group underscores and surrounding blanks are accepted, so
    // "+1_000" reads as 1000 and " 5 " as 5.
    EXPECT_EQ(page("offset=+1_000&limit=%205%20", 100), Json({{"offset", 1000}, {"limit", 5}}));
    // Negative, zero-limit, empty, non-numeric and fractional values raise ValueError. A value too
    // large for the integer type raises OverflowError instead.
    for (const std::string& bad : Texts{"offset=-1", "limit=0", "limit=-1", "offset=", "limit=x", "offset=1.0"})
        EXPECT_THROW(page(bad, 100), tevik::py::ValueError) << bad;
    EXPECT_THROW(page("limit=99999999999999999999", 100), tevik::py::OverflowError);

    // The reader's null comes back as it is.
    auto request = request_with("");
    commands::PageReader none = [](std::int64_t, std::int64_t) -> tevik::runtime::Task<Json> { co_return nullptr; };
    // paginate does not wrap or replace the reader's result, so a null reply stays null.
    EXPECT_TRUE(run(commands::paginate(request, std::move(none))).is_null());
}

} // namespace
