// The HTTP request parser: the bytes a connection receives, read as the server reads them
// (Beast's parser under the server's limits, requests one after another), then each
// request as handlers see it and the routes of the viewer's kinds matched against it.
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz.hpp"
#include "tevik/http/app.hpp"
#include "tevik/http/request.hpp"
#include "tevik/http/router.hpp"
#include "tevik/py/text.hpp"

namespace bhttp = boost::beast::http;

namespace {

const std::vector<tevik::http::Route>& routes() {
    static const std::vector<tevik::http::Route> table = [] {
        const tevik::http::Handler none = [](tevik::http::Request&) -> tevik::runtime::Task<tevik::http::Response> {
            co_return tevik::http::Response();
        };
        std::vector<tevik::http::Route> made;
        for (const char* path :
             {"/api/results/{result_uuid}",
              "/api/results/{result_uuid}/sections/{section_uuid}/commands/{execution_uuid}/log",
              "/api/results/{result_uuid}/filelines/{filename:\\S+}",
              "/results/{result_uuid}/archive/{filename:\\S+\\.(html|pdf)}", "/results{tail:\\S*}", "/{tail:.+}"})
            made.emplace_back(path, none);
        return made;
    }();
    return table;
}

bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto point = tevik::py::decode_utf8(text, pos);
        if (point.code >= 0xDC80 && point.code <= 0xDCFF) return false; // a bad byte
        pos += point.size;
    }
    return true;
}

void handle(bhttp::request<bhttp::string_body>& message, const tevik::http::Limits& limits) {
    if (message.target().size() > limits.target_limit) return; // answered 414
    tevik::http::Headers headers;
    for (const auto& field : message)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    auto request = tevik::http::make_request(std::string(message.method_string()), std::string(message.target()),
                                             std::move(headers), std::move(message.body()));
    if (!request) return; // answered 400
    // Handlers see text only: a decoded path without NUL, and query pairs with bad bytes replaced.
    tevik::fuzz::check(is_utf8(request->path) && request->path.find('\0') == std::string::npos, "a bad path");
    for (const auto& [key, value] : request->query_items)
        tevik::fuzz::check(is_utf8(key) && is_utf8(value), "a query pair that is not UTF-8");
    request->query("offset");
    request->header("content-type");
    for (const auto& route : routes()) route.match(request->path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tevik::http::Limits limits;
    std::string_view rest = tevik::fuzz::text(data, size);
    // Requests one after another on one connection, as pipelined.
    while (!rest.empty()) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        parser.body_limit(limits.body_limit);
        boost::system::error_code error;
        while (!error && !parser.is_done()) {
            const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
            rest.remove_prefix(used);
            // All that arrived is in: the peer has sent nothing more.
            if (error == bhttp::error::need_more || (!error && rest.empty() && !parser.is_done())) {
                error = {};
                parser.put_eof(error);
                if (!error && !parser.is_done()) error = bhttp::error::partial_message;
            }
        }
        if (error) return 0; // refused, and the connection closes
        handle(parser.get(), limits);
    }
    return 0;
}
