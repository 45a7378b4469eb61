#pragma once
// Replies: bodies held in memory (JSON, text, bytes, redirects) and files that the server
// opens (or that the handler opened) and streams from disk in chunks only when it sends the
// reply.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/http/request.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/json.hpp"

namespace tevik::http {

struct Response {
    int status = 200;
    std::string content_type;
    // Extra headers, sent in this order after Content-Type (which one of them may replace).
    // The server owns Content-Length, Transfer-Encoding and Connection and drops those.
    Headers headers;
    std::string body;                // not used by a file reply
    std::optional<std::string> file; // the path a file reply streams
    // The file reply's descriptor when the handler opened it: streamed in place of opening
    // `file` anew (which then only names it), so that a file renamed or written under that
    // path since is not what goes out.
    std::shared_ptr<os::UniqueFd> opened;
    // Let go once the reply has been written, or dropped with its connection: its producer
    // can count what it handed over until then.
    std::shared_ptr<const void> until_written;
    // A body kept elsewhere (a large reply kept for the next request), sent as it is in place
    // of `body`, without a copy.
    std::shared_ptr<const std::string> shared_body;

    std::optional<std::string> header(std::string_view name) const;
};

// Content-Type "application/json; charset=utf-8"; the body is compact JSON.
Response json_response(const Json& data, int status = 200, Headers headers = {});
Response text_response(std::string text, int status = 200, Headers headers = {},
                       std::string content_type = "text/plain; charset=utf-8");
Response bytes_response(std::string bytes, int status = 200, Headers headers = {},
                        std::string content_type = "application/octet-stream");
Response bytes_response(std::shared_ptr<const std::string> bytes, int status = 200, Headers headers = {},
                        std::string content_type = "application/octet-stream");

// 302 Found to `location`. Blanks, control characters and non-ASCII bytes are
// percent-encoded so that the header cannot be split.
Response redirect(std::string_view location, Headers headers = {});

struct FileOptions {
    // Sent as a download under this name (Content-Disposition comes first among the headers).
    std::optional<std::string> attachment;
    // Empty: guessed from the path's name.
    std::string content_type;
};

// The file is opened when the reply is sent: a file missing then gets 404, one that is not
// a regular file or cannot be read 403.
Response file_response(std::string path, Headers headers = {}, FileOptions options = {});
// The file open on `fd`, streamed from its start: one that is not a regular file gets 403.
// `path` names it (in logs; the content type is guessed from it).
Response file_response(os::UniqueFd fd, std::string path, Headers headers = {}, FileOptions options = {});

// By the name's extension, lower-cased; "application/octet-stream" for an unknown one.
std::string guess_type(std::string_view name);

// The header of an attachment named `filename`, whose control characters (which cannot stand
// in a header value) become "_" first. A name of token characters only goes as it is; any
// other goes quoted, with its '"' and '\\' escaped; a name that is not ASCII is given as UTF-8
// in "filename*", percent-encoded, after a quoted ASCII stand-in with "_" for each other
// character (a byte, in a name that is no UTF-8: then "filename*" is left out).
//     content_disposition("12.log")  == "attachment; filename=12.log"
//     content_disposition("a;b.log") == "attachment; filename=\"a;b.log\""
//     content_disposition("\xc3\xa9.log") ==
//         "attachment; filename=\"_.log\"; filename*=UTF-8''%C3%A9.log"
std::string content_disposition(std::string_view filename);

} // namespace tevik::http
