/*
 * Exercises the reply builders end to end: each server test registers handlers on an Application,
 * starts it with serve_while and talks to it over a Client connection. The cases cover HEAD served
 * by GET handlers, bodies held in a shared_ptr, exceptions turned into replies with or without an
 * error middleware, JSON and redirect headers, and files sent by path or by an already opened
 * descriptor. Most tests reuse one connection across several replies, so a reply that left stray
 * bytes or closed the socket would break the checks after it. The last two tests call
 * content_disposition and guess_type directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/failing_fd.hpp"
#include "support/files.hpp"

namespace tevik::http {
namespace {

using testing::Client;
using testing::serve_while;

// Extra headers handed to the builders; the tests check that they reach the reply unchanged.
const Headers cors = {{"Access-Control-Allow-Origin", "*"}};

// Gives each test its own scratch directory; write puts a file in it and returns the file's path
// as a string.
class TempDir : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        return tevik::testing::write_file(dir / name, content).string();
    }

    tevik::testing::Scratch scratch;
    // A reference into scratch, so it must stay declared after scratch: members are initialized in
    // declaration order.
    const std::filesystem::path& dir = scratch.path;
};

TEST(Replies, HeadIsAnsweredByTheGetHandlerWithoutABody) {
    int calls = 0;
    Application app;
    app.add_get("/hello", [&](Request& request) -> runtime::Task<Response> {
        ++calls;
        co_return text_response("hello from " + request.method, 200, cors);
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        // The handler runs for HEAD too and sees method "HEAD", so the advertised length is that
        // of "hello from HEAD", 15 bytes, even though no body follows.
        const auto head = client.request("HEAD", "/hello");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), "15");
        EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(head.body, "");
        // No stray body bytes were left on the connection for the next reply.
        const auto get = client.get("/hello");
        EXPECT_EQ(get.body, "hello from GET");
        EXPECT_EQ(client.request("HEAD", "/missing").status, 404);
    });
    // Two calls, from HEAD and GET on /hello; the HEAD on /missing is answered 404 without running
    // any handler.
    EXPECT_EQ(calls, 2);
}

TEST(Replies, ABodyKeptElsewhereGoesOutAsItIs) {
    // 3 << 20 is 3,145,728, so the body is 3,145,731 bytes ending in "end".
    const auto kept = std::make_shared<const std::string>(std::string(3 << 20, 'k') + "end");
    Application app;
    app.add_get("/kept", [&](Request&) -> runtime::Task<Response> {
        co_return bytes_response(kept, 200, cors, "application/json");
    });
    // The same shared body under status 204, which must still go out with no body.
    app.add_get("/none", [&](Request&) -> runtime::Task<Response> { co_return bytes_response(kept, 204); });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto head = client.request("HEAD", "/kept");
        EXPECT_EQ(head.header("Content-Length"), std::to_string(kept->size()));
        EXPECT_EQ(head.body, "");
        const auto get = client.get("/kept");
        EXPECT_EQ(get.header("Content-Type"), "application/json");
        EXPECT_EQ(get.body, *kept);
        const auto none = client.get("/none");
        EXPECT_EQ(none.status, 204);
        EXPECT_EQ(none.body, "");
        EXPECT_EQ(client.get("/kept").body.size(), kept->size()); // the connection went on
    });
    // serve_while has returned here, so a shared_ptr still held by a reply or connection would
    // raise this count.
    EXPECT_EQ(kept.use_count(), 1); // the server let go of it
}

TEST(Replies, FailuresReachTheMiddlewareChainOutermostFirst) {
    std::vector<std::string> order;
    Application app;
    // Only GET is registered for both paths, so the POST and DELETE cases below fail with 405
    // before these handlers could throw.
    app.add_get("/boom", [](Request&) -> runtime::Task<Response> {
        throw std::runtime_error("boom");
        co_return Response{};
    });
    app.add_get("/teapot", [](Request&) -> runtime::Task<Response> {
        throw HttpError(418, "I'm a teapot");
        co_return Response{};
    });
    // An error middleware in the system's style: HttpError reason and status as JSON.
    app.middlewares.push_back([&](Request& request, Handler next) -> runtime::Task<Response> {
        order.push_back("outer " + request.path);
        std::string detail;
        int status = 500;
        try {
            // Returning from inside the try means only a failure reaches the code after the catch
            // blocks; an exception that is not an HttpError keeps status 500.
            co_return co_await next(request);
        } catch (const HttpError& e) {
            detail = e.reason;
            status = e.status;
        } catch (const std::exception&) {
            detail = "Internal Server Error Occured";
        }
        co_return json_response({{"detail", detail}}, status, cors);
    });
    // Pushed second, so it runs inside the first: the front of middlewares is the outermost one.
    app.middlewares.push_back([&](Request& request, Handler next) -> runtime::Task<Response> {
        order.push_back("inner " + request.path);
        co_return co_await next(request);
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        struct Case {
            std::string method, target;
            int status;
            std::string detail;
        };
        // The 404 and 405 also arrive as JSON with the CORS header, so routing reports them as
        // HttpError that the outer middleware catches like any handler's.
        for (const auto& c : std::vector<Case>{{"GET", "/nowhere", 404, "Not Found"},
                                               {"POST", "/boom", 405, "Method Not Allowed"},
                                               {"DELETE", "/teapot", 405, "Method Not Allowed"},
                                               {"GET", "/teapot", 418, "I'm a teapot"},
                                               {"GET", "/boom", 500, "Internal Server Error Occured"}}) {
            SCOPED_TRACE(c.method + " " + c.target);
            // The zero Content-Length lets the POST and DELETE requests be read as complete with
            // an empty body.
            const auto reply = client.request(c.method, c.target, "Content-Length: 0\r\n");
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(Json::parse(reply.body), (Json{{"detail", c.detail}}));
        }
    });
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "outer /nowhere");
    EXPECT_EQ(order[1], "inner /nowhere");
    // Ten entries: each of the five requests, the 404 and 405 ones included, passed through both
    // middlewares.
    EXPECT_EQ(order.size(), 10u);
}

TEST(Replies, FailuresWithoutAMiddlewareBecomeShortTextReplies) {
    Application app;
    app.add_get("/boom", [](Request&) -> runtime::Task<Response> {
        // Its message never reaches the client: the generic 500 text below replaces it.
        throw std::runtime_error("secret detail");
        co_return Response{};
    });
    app.add_get("/teapot", [](Request&) -> runtime::Task<Response> {
        throw HttpError(418, "I'm a teapot");
        co_return Response{};
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto boom = client.get("/boom");
        EXPECT_EQ(boom.status, 500);
        EXPECT_EQ(boom.body, "500: Internal Server Error");
        EXPECT_EQ(client.get("/teapot").body, "418: I'm a teapot");
        const auto post = client.request("POST", "/boom", "Content-Length: 0\r\n");
        EXPECT_EQ(post.status, 405);
        // HEAD is listed because every GET route also answers HEAD.
        EXPECT_EQ(post.header("Allow"), "GET, HEAD");
        EXPECT_EQ(client.get("/nowhere").body, "404: Not Found");
    });
}

TEST(Replies, JsonAndRedirectCarryTheirHeaders) {
    Application app;
    app.add_get("/json", [](Request&) -> runtime::Task<Response> {
        // Keys come out in insertion order, "b" before "a", and the byte \xff, which is not UTF-8,
        // is replaced in the output rather than sent raw.
        co_return json_response({{"b", 1}, {"a", "\xff"}}, 201, cors);
    });
    app.add_get("/go", [](Request&) -> runtime::Task<Response> { co_return redirect("/results/LOG0000001"); });
    app.add_get("/split",
                [](Request&) -> runtime::Task<Response> { co_return redirect("/x\r\nSet-Cookie: a=b \xc3\xa9"); });
    app.add_get("/bad-header", [](Request&) -> runtime::Task<Response> {
        co_return text_response("x", 200, {{"X-Evil", "a\r\nSet-Cookie: b"}});
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto json = client.get("/json");
        EXPECT_EQ(json.status, 201);
        EXPECT_EQ(json.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(json.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(json.body, "{\"b\":1,\"a\":\"\xef\xbf\xbd\"}");

        const auto go = client.get("/go");
        EXPECT_EQ(go.status, 302);
        EXPECT_EQ(go.header("Location"), "/results/LOG0000001");
        // A redirect carries only the headers it is given, and none were.
        EXPECT_FALSE(go.has("Access-Control-Allow-Origin"));

        // CR, LF, blanks and non-ASCII bytes in the target are percent-encoded, so the line break
        // and the text after it stay inside Location.
        const auto split = client.get("/split");
        EXPECT_EQ(split.header("Location"), "/x%0D%0ASet-Cookie:%20a=b%20%C3%A9");
        EXPECT_FALSE(split.has("Set-Cookie"));

        // A header value holding CR LF is not sent; the whole reply becomes a 500 without that
        // header.
        const auto bad = client.get("/bad-header");
        EXPECT_EQ(bad.status, 500);
        EXPECT_FALSE(bad.has("Set-Cookie"));
    });
}

using FileReplies = TempDir;

TEST_F(FileReplies, FilesAreSentWithGuessedTypeAndOptionalAttachment) {
    const auto page = write("index.html", "<html>hi</html>");
    const auto log = write("task.log", "line 1\nline 2\n");
    const auto empty = write("empty.bin", "");
    std::filesystem::create_directory(dir / "sub");
    Application app;
    app.add_get("/page", [&](Request&) -> runtime::Task<Response> { co_return file_response(page, cors); });
    app.add_get("/save", [&](Request&) -> runtime::Task<Response> {
        // The given content type overrides the one guessed from ".log", and the attachment name
        // becomes a Content-Disposition header.
        co_return file_response(log, cors, {.attachment = "task.log", .content_type = "application/force-download"});
    });
    app.add_get("/empty", [&](Request&) -> runtime::Task<Response> { co_return file_response(empty); });
    app.add_get("/gone", [&](Request&) -> runtime::Task<Response> {
        co_return file_response((dir / "nothing.html").string(), cors);
    });
    app.add_get("/dir",
                [&](Request&) -> runtime::Task<Response> { co_return file_response((dir / "sub").string(), cors); });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto shown = client.get("/page");
        EXPECT_EQ(shown.status, 200);
        EXPECT_EQ(shown.body, "<html>hi</html>");
        EXPECT_EQ(shown.header("Content-Type"), "text/html");
        EXPECT_EQ(shown.header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(shown.has("Content-Disposition"));

        const auto saved = client.get("/save");
        EXPECT_EQ(saved.body, "line 1\nline 2\n");
        EXPECT_EQ(saved.header("Content-Type"), "application/force-download");
        // The disposition comes before the extra headers.
        std::vector<std::string> names;
        for (const auto& field : saved.headers) names.emplace_back(field.name_string());
        // Gives a header's position, or names.size() when absent, so a missing Content-Disposition
        // would fail the comparison below.
        const auto at = [&](const std::string& name) {
            return std::find(names.begin(), names.end(), name) - names.begin();
        };
        EXPECT_LT(at("Content-Disposition"), at("Access-Control-Allow-Origin"));
        EXPECT_EQ(saved.header("Content-Disposition"), "attachment; filename=task.log");

        const auto head = client.request("HEAD", "/save");
        EXPECT_EQ(head.header("Content-Length"), "14");

        const auto nothing = client.get("/empty");
        EXPECT_EQ(nothing.status, 200);
        EXPECT_EQ(nothing.header("Content-Length"), "0");

        // A missing file gives 404 and a directory 403, and the connection survives both.
        EXPECT_EQ(client.get("/gone").status, 404);
        EXPECT_EQ(client.get("/dir").status, 403);
        // Still usable after the refusals.
        EXPECT_EQ(client.get("/page").status, 200);
    });
}

TEST_F(FileReplies, AFileOpenedByTheHandlerIsSentWhateverItsNameTakesSince) {
    const std::string saved = write("saved.log", "this request's log\n");
    Application app;
    app.add_get("/saved", [&](Request&) -> runtime::Task<Response> {
        // Opened before the rename, so the descriptor keeps the first file's contents even after
        // another file takes its name.
        os::UniqueFd fd(::open(saved.c_str(), O_RDONLY | O_CLOEXEC));
        // Another save takes the name before this reply goes out.
        std::filesystem::rename(write("other.log", "another request's log, a longer one\n"), saved);
        // The path is still passed: the Content-Type, text/plain here, comes from its ".log" name
        // while the body comes from fd.
        co_return file_response(std::move(fd), saved, cors, {.attachment = "saved.log"});
    });
    app.add_get("/dir", [&](Request&) -> runtime::Task<Response> {
        // A descriptor on a directory is refused with 403, like a directory path.
        co_return file_response(os::UniqueFd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC)), dir.string());
    });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto reply = client.get("/saved");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "this request's log\n");
        EXPECT_EQ(reply.header("Content-Type"), "text/plain");
        EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=saved.log");
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(client.get("/dir").status, 403);
    });
}

TEST_F(FileReplies, LargeFileIsStreamedWhole) {
    // 20 × 1024 × 1024 + 7 = 20,971,527 bytes.
    std::string content(20 * 1024 * 1024 + 7, '\0');
    // The i / 4096 term makes each 4096-byte block differ from the one before it, so a repeated or
    // skipped block changes the bytes compared below.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const auto big = write("big.dat", content);
    Application app;
    app.add_get("/big", [&](Request&) -> runtime::Task<Response> { co_return file_response(big); });
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        const auto reply = client.get("/big");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        ASSERT_EQ(reply.body.size(), content.size());
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print two 20 MiB strings.
        EXPECT_TRUE(reply.body == content);
        // The connection carries on after the stream.
        EXPECT_EQ(client.request("HEAD", "/big").header("Content-Length"), std::to_string(content.size()));
    });
}

TEST_F(FileReplies, InterruptedReadsAreRetriedAndAFailedReadEndsTheConnection) {
    const std::string content = "first line\nsecond line\n";
    std::string path;
    Application app;
    // path is captured by reference, so the one route serves whichever FailingFd is current when
    // the request arrives.
    app.add_get("/f", [&](Request&) -> runtime::Task<Response> { co_return file_response(path); });
    {
        // Its first read fails with EINTR, yet the reply carries the whole content; the inner
        // scope ends this FailingFd before the next one is made.
        tevik::testing::FailingFd interrupted(/*fail_at_call=*/1, EINTR, content);
        path = interrupted.path();
        serve_while(app, [&](unsigned short port) { EXPECT_EQ(Client(port).get("/f").body, content); });
    }
    // Unlike EINTR, EIO is not retried, so no complete reply arrives and the client's read throws.
    tevik::testing::FailingFd broken(/*fail_at_call=*/1, EIO, content, /*times=*/1000);
    path = broken.path();
    serve_while(app, [&](unsigned short port) {
        // The length is promised with the header: a body that cannot be read ends the connection.
        Client client(port);
        EXPECT_THROW(client.get("/f"), boost::system::system_error);
    });
}

// A name made only of token characters goes out bare; any other is quoted, with a backslash before
// each quote and backslash. Control bytes become "_". Valid UTF-8 beyond ASCII gives one "_" per
// character in the quoted name plus a percent-encoded filename*, while bytes that are not UTF-8
// give one "_" each and no filename*.
TEST(ContentDisposition, NamesAreOneQuotedParameterOrAPlainTokenAndNonAsciiIsPercentEncoded) {
    struct Case {
        std::string name, header;
    };
    for (const auto& c : std::vector<Case>{
             // Token characters only: as they are.
             {"12.log", "attachment; filename=12.log"},
             {"it's-100%_~.tar.gz", "attachment; filename=it's-100%_~.tar.gz"},
             // Parameters of their own inside a name stay inside its quotes.
             {"semi3.txt;filename*=UTF-8''evil.html", "attachment; filename=\"semi3.txt;filename*=UTF-8''evil.html\""},
             {"a.txt\"; filename=\"evil.html", "attachment; filename=\"a.txt\\\"; filename=\\\"evil.html\""},
             {"back\\slash.txt", "attachment; filename=\"back\\\\slash.txt\""},
             {"screen shot 1.png", "attachment; filename=\"screen shot 1.png\""},
             {"my log;x.log", "attachment; filename=\"my log;x.log\""},
             {"", "attachment; filename=\"\""},
             // Control characters cannot stand in a header.
             {"a\r\nSet-Cookie: x\x7f.log", "attachment; filename=\"a__Set-Cookie: x_.log\""},
             {"tab\there.log", "attachment; filename=tab_here.log"},
             // Not ASCII: an ASCII stand-in, then the UTF-8 name percent-encoded.
             {"\xe2\x82\xac rate.log", "attachment; filename=\"_ rate.log\"; filename*=UTF-8''%E2%82%AC%20rate.log"},
             {"\xc3\xa9\t\"q\".txt", "attachment; filename=\"__\\\"q\\\".txt\"; filename*=UTF-8''%C3%A9_%22q%22.txt"},
             {"\xf0\x9f\x98\x80;'*%.log",
              "attachment; filename=\"_;'*%.log\"; filename*=UTF-8''%F0%9F%98%80%3B%27%2A%25.log"},
             // Not UTF-8 either: the stand-in alone, a "_" for each byte.
             {"r\xe9sum\xe9.log", "attachment; filename=\"r_sum_.log\""},
         }) {
        // The tab case shows the order: control bytes are replaced first, and "tab_here.log" is
        // then plain enough to go unquoted.
        EXPECT_EQ(content_disposition(c.name), c.header) << c.name;
    }
}

// Only the last extension counts and its case is ignored, so "archive.tar.gz" is gzip; a leading
// dot as in ".hidden" or a dot in a directory name gives no extension.
TEST(GuessType, ByExtensionWithoutCase) {
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"a/index.HTML", "text/html"},
             {"app.js", "application/javascript"},
             {"style.css", "text/css"},
             {"doc.pdf", "application/pdf"},
             {"run.log", "text/plain"},
             {"archive.tar.gz", "application/gzip"},
             {"noext", "application/octet-stream"},
             {".hidden", "application/octet-stream"},
             {"dir.d/file", "application/octet-stream"},
         }) {
        EXPECT_EQ(guess_type(name), type) << name;
    }
}

} // namespace
} // namespace tevik::http
