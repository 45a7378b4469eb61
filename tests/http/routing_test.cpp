/*
 * Tests the Application's route table: templates with {name} or {name:regex} placeholders, tried
 * in registration order with the first full match winning. An echo handler replies with its
 * route's name, the decoded placeholders, the decoded path and three query keys, so each test
 * reads from the JSON which route took a request and what it saw. Other tests check query
 * decoding, that paths which do not decode are refused with 400 before middlewares or handlers
 * run, and that malformed templates and repeated route names throw py::ValueError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::http {
namespace {

using testing::Client;
using testing::serve_while;

// Answers which route took the request, with its placeholders and the decoded path.
Handler echo(std::string name, std::atomic<int>* calls = nullptr) {
    // name is copied into the handler; calls may be null, in which case nothing is counted.
    return [name, calls](Request& request) -> runtime::Task<Response> {
        if (calls) ++*calls;
        Json match = Json::object();
        for (const auto& [key, value] : request.match_info) match[key] = value;
        Json query = Json::object();
        // Only these three keys are reported, and a key absent from the query is left out of the
        // object.
        for (const auto& key : {"offset", "q", "flag"})
            if (auto value = request.query(key)) query[key] = *value;
        co_return json_response({{"route", name}, {"match", match}, {"path", request.path}, {"query", query}});
    };
}

// The viewer's table in miniature: order decides between overlapping templates.
void add_viewer_routes(Application& app, std::atomic<int>* calls = nullptr) {
    app.add_get("/api/results", echo("list", calls), "list");
    app.add_get("/api/results/{result_uuid}", echo("results", calls), "results");
    app.add_get("/api/results/{result_uuid}/files/{filename:\\S+}", echo("files", calls), "files");
    app.add_get("/api/results/{result_uuid}/sections/{section_uuid}/log", echo("log", calls), "log");
    app.add_get("/api/results/{result_uuid}/sections/{section_uuid}/logline", echo("logline", calls), "logline");
    app.add_get("/results/{result_uuid}/archive/{filename:\\S+\\.(html|pdf)}", echo("html", calls), "html");
    // No "/" between "/results" and the placeholder, and \S* may be empty, so "/results",
    // "/resultsfoo" and "/results/..." all land here.
    app.add_get("/results{tail:\\S*}", echo("index", calls), "index");
    app.add_get("/", echo("root", calls), "root");
    // Registered last, it takes whatever the templates above refuse; ".+" also spans "/".
    app.add_get("/{tail:.+}", echo("static", calls), "static");
}

TEST(Routing, FirstMatchingTemplateWinsAndPlaceholdersAreDecodedText) {
    struct Case {
        std::string target;
        std::string route;
        Json match;
    };
    // A bare placeholder stops at "/", while \S+ spans it; the html pattern is case-sensitive, so
    // "report.HTML" falls through to index.
    const std::vector<Case> cases = {
        {"/api/results", "list", Json::object()},
        {"/api/results/LOG0000001", "results", {{"result_uuid", "LOG0000001"}}},
        // A bare placeholder stops at "/": the catch-all takes the rest.
        {"/api/results/LOG1/extra", "static", {{"tail", "api/results/LOG1/extra"}}},
        {"/api/results/LOG1/files/dir/sub/a.log", "files", {{"filename", "dir/sub/a.log"}, {"result_uuid", "LOG1"}}},
        {"/api/results/LOG1/files/d%C3%A9j%C3%A0/%E2%82%AC.log",
         "files",
         {{"filename", "d\u00e9j\u00e0/\u20ac.log"}, {"result_uuid", "LOG1"}}},
        // Confinement is the handler's business: the decoded ".." reaches it as text.
        {"/api/results/LOG1/files/%2e%2e/%2E%2E/etc/passwd",
         "files",
         {{"filename", "../../etc/passwd"}, {"result_uuid", "LOG1"}}},
        // \S excludes a blank and, being Unicode-aware, an em space too.
        {"/api/results/LOG1/files/a%20b.txt", "static", {{"tail", "api/results/LOG1/files/a b.txt"}}},
        {"/api/results/LOG1/files/a%E2%80%83b.txt", "static", {{"tail", "api/results/LOG1/files/a\u2003b.txt"}}},
        // Literal texts after and between placeholders.
        {"/api/results/LOG1/sections/S1/log", "log", {{"result_uuid", "LOG1"}, {"section_uuid", "S1"}}},
        {"/api/results/LOG1/sections/S1/logline", "logline", {{"result_uuid", "LOG1"}, {"section_uuid", "S1"}}},
        {"/api/results/LOG1/sections/log", "static", {{"tail", "api/results/LOG1/sections/log"}}},
        {"/api/results/LOG1/sections/S1/log/x", "static", {{"tail", "api/results/LOG1/sections/S1/log/x"}}},
        {"/api/results/sections/S1/log", "static", {{"tail", "api/results/sections/S1/log"}}},
        {"/results/LOG1/archive/report.html", "html", {{"filename", "report.html"}, {"result_uuid", "LOG1"}}},
        {"/results/LOG1/archive/dir/doc.pdf", "html", {{"filename", "dir/doc.pdf"}, {"result_uuid", "LOG1"}}},
        {"/results/LOG1/archive/report.HTML", "index", {{"tail", "/LOG1/archive/report.HTML"}}},
        {"/results/LOG1/archive/notes.txt", "index", {{"tail", "/LOG1/archive/notes.txt"}}},
        {"/results", "index", {{"tail", ""}}},
        {"/resultsfoo", "index", {{"tail", "foo"}}},
        {"/", "root", Json::object()},
        {"/app.js", "static", {{"tail", "app.js"}}},
        {"/a+b", "static", {{"tail", "a+b"}}},
    };
    Application app;
    add_viewer_routes(app);
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            const auto reply = client.get(c.target);
            // ASSERT, so that an error body is never parsed as the echo's JSON.
            ASSERT_EQ(reply.status, 200);
            const auto body = Json::parse(reply.body);
            EXPECT_EQ(body["route"], c.route);
            EXPECT_EQ(body["match"], c.match); // placeholders in name order
        }
    });
}

TEST(Routing, QueryIsDecodedAndFirstValueWins) {
    Application app;
    add_viewer_routes(app);
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        // "+" becomes a blank and %21 becomes "!", the malformed "%zz" is kept as written rather
        // than refused, "flag" without "=" is an empty value, and the first "offset" wins.
        const auto body = Json::parse(client.get("/api/results?offset=5&offset=7&q=a+b%21%zz&flag&&").body);
        EXPECT_EQ(body["route"], "list");
        EXPECT_EQ(body["path"], "/api/results");
        EXPECT_EQ(body["query"], (Json{{"offset", "5"}, {"q", "a b!%zz"}, {"flag", ""}}));
    });
}

TEST(Routing, PathsThatDoNotDecodeAreRefusedBeforeRouting) {
    std::atomic<int> calls = 0, middleware_calls = 0;
    Application app;
    add_viewer_routes(app, &calls);
    app.middlewares.push_back([&](Request& request, Handler next) -> runtime::Task<Response> {
        ++middleware_calls;
        co_return co_await next(request);
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        // Each target holds an escape that is malformed, truncated, a NUL or not valid UTF-8, or
        // is an absolute URL rather than a path.
        for (const auto* target :
             {"/a%00b", "/a%zzb", "/a%4", "/a%", "/%FF", "/%C0%AF", "/%ED%A0%80", "http://example.org/"}) {
            SCOPED_TRACE(target);
            const auto reply = client.get(target);
            EXPECT_EQ(reply.status, 400);
        }
        // The connection is still good after a refused path.
        EXPECT_EQ(client.get("/").status, 200);
    });
    // One each: only the final "/" reached a handler, so the refused paths never entered the
    // middleware.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(middleware_calls, 1);
}

TEST(Routing, BadTemplatesAndRepeatedNamesAreRefused) {
    Application app;
    // Refused: no leading "/", unbalanced braces, a name starting with a digit or empty, a
    // repeated name, and a pattern that is not a valid regex or is empty.
    for (const auto* path : {"results", "/{a", "/a}", "/{1x}", "/{}", "/{a}/{a}", "/{x:(}", "/{x:}"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(app.add_get(path, echo("x")), py::ValueError);
    }
    app.add_get("/a", echo("a"), "same");
    // Route names must be unique too; the refused adds leave the table unchanged, hence two routes
    // below.
    EXPECT_THROW(app.add_get("/b", echo("b"), "same"), py::ValueError);
    // Braces inside a placeholder's pattern are part of it.
    app.add_get("/n/{id:\\d{3}}", echo("n"));
    ASSERT_EQ(app.routes().size(), 2u);
    EXPECT_TRUE(app.routes()[1].match("/n/123"));
    // The placeholder's pattern must match all of its text, so four digits fail \d{3}.
    EXPECT_FALSE(app.routes()[1].match("/n/1234"));
}

} // namespace
} // namespace tevik::http
