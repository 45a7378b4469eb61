#pragma once
// One HTTP request out, by libcurl: a JSON body posted to a service that is told something and
// whose answer does not matter.
//
//   net::post_json("https://ci.example/notify", Json{{"port", 8080}}, {{"authorization", token}},
//                  std::chrono::seconds(15), std::chrono::seconds(30));
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tevik/py/json.hpp"

namespace tevik::net {

// One POST of `body` as JSON ("Content-Type: application/json" and `headers`, in order) to an
// http or https `url`; the reply, its status included, is read and dropped. Redirects are not
// followed. `timeout` bounds connecting and every wait for the reply (less than a byte a second
// for that long ends it), `total` the whole request: a peer that trickles its reply a byte at
// a time passes every wait. OSError with libcurl's reason when the request fails or runs out
// of time. A stop signal that a program's start caught (os::StartStopSignals) abandons the
// request at once, wherever it is (a name look-up included): os::Stopped.
void post_json(const std::string& url, const Json& body,
               const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::seconds timeout,
               std::chrono::seconds total);

} // namespace tevik::net
