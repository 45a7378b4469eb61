#pragma once
// The connection of a WebSocket upgrade request, lent to the Endpoint mounted for its path
// (app.hpp) while Endpoint::upgrade runs. The stream has no expiry set; the message is the
// request as read, for websocket::stream::async_accept.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tevik::http {

class Upgrade {
public:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    Upgrade(boost::beast::tcp_stream& stream, Message& message) : stream(stream), message(message) {}
    boost::beast::tcp_stream& stream;
    Message& message;
};

} // namespace tevik::http
