#pragma once
// One parsed request as handlers see it: method, decoded path, query, headers and the
// texts of the route's placeholders.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevik::http {

class Application;

// Header or query pairs in the order they came.
using Headers = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    std::string method;                            // as sent: "GET", "HEAD", ...
    std::string path;                              // percent-decoded, without the query
    std::string target;                            // the request target as sent
    std::string query_string;                      // raw text after "?"
    Headers query_items;                           // decoded pairs, in order
    Headers headers;                               // as received
    std::string body;                              // as received (bounded by Limits::body_limit)
    std::map<std::string, std::string> match_info; // placeholder name -> matched text
    // How much of what was written to the request's connection its client has taken so far:
    // the bytes its TCP acknowledged, counted from the connection's start, which grow as the
    // client reads the replies (a long one too, piece by piece). Set by the server, and
    // callable after the request is answered; none once the connection has closed. Empty for
    // a request made without a connection (make_request).
    std::function<std::optional<std::uint64_t>()> bytes_taken;

    // The first value of a query key; none when absent.
    std::optional<std::string> query(std::string_view name) const;
    // The first value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;

    // The application serving the request; std::logic_error outside serving.
    Application& app() const;
    void set_app(Application* app) { app_ = app; }

private:
    Application* app_ = nullptr;
};

// The request of a message's parts as read off the connection, or none when the target is
// not an origin-form path ("/...") whose path part decodes.
std::optional<Request> make_request(std::string method, std::string target, Headers headers, std::string body);

// The decoded path of a target's path part: none for a bad percent escape, a NUL byte or
// text that is not UTF-8. "+" stays "+".
std::optional<std::string> decode_path(std::string_view raw);

// Pairs of a query string as a form decodes them: "+" is a blank, a key without "=" has an
// empty value, empty pairs are skipped, a bad escape stays as written and bytes that are not
// UTF-8 become U+FFFD.
Headers parse_query(std::string_view query);

// Header names compare without case.
bool iequals(std::string_view a, std::string_view b);

// A token of HTTP (a header's name, a parameter's plain value): one or more of the ASCII
// letters and digits and !#$%&'*+-.^_`|~
bool is_token(std::string_view text);

} // namespace tevik::http
