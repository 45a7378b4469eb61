// One JSON POST by libcurl, left behind at once by a stop signal of the program's start.
#include "tevik/net/post.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tevik/os/fd.hpp"
#include "tevik/os/stopsignals.hpp"

namespace tevik::net {
namespace {

// A service on 127.0.0.1 that takes a connection and never answers it.
class SilentService {
public:
    SilentService() : listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening_.get(), 4) != 0 ||
            ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no service");
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/notify"; }
    // Waits for the request's connection and keeps it open.
    void take() { taken_.reset(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    os::UniqueFd listening_;
    os::UniqueFd taken_;
    unsigned short port_ = 0;
};

TEST(PostJson, AStopSignalOfTheStartAbandonsARequestTheServiceHolds) {
    SilentService service;
    const os::StartStopSignals catching;
    std::thread signaller([&service] {
        service.take();
        ::kill(::getpid(), SIGINT);
    });
    try {
        // Bounds far longer than any test: only the signal ends it.
        post_json(service.url(), Json{{"port", 1}}, {}, std::chrono::seconds(600), std::chrono::seconds(600));
        ADD_FAILURE() << "no Stopped";
    } catch (const os::Stopped& stop) {
        EXPECT_EQ(stop.signal(), SIGINT);
    }
    signaller.join();
}

} // namespace
} // namespace tevik::net
