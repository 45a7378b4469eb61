#pragma once
// The simulated lab: a few routers and what they answer. Each command comes as the banner
// line that the connection library logs and the device's output that follows it unprefixed,
// in the forms the viewer splits a section's log at (parser/logexecute):
//   "+++ edge-r1: executing command 'show version' +++", "+++ edge-r1: config +++",
//   "+++ edge-r1: ping +++" (its output names the "Target IP address: ...").
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tevik::jobsim {

struct Command {
    std::string banner;
    std::string output; // lines, without the last line end
};

class Lab {
public:
    // The numbers in the outputs come from `random`, so a seed gives the same logs again.
    explicit Lab(std::mt19937& random) : random_(random) {}

    static const std::vector<std::string>& devices();
    static std::string loopback(std::string_view device);

    // One of the show commands below; any other command answers with an error line.
    //   "show version", "show ip interface brief", "show bgp summary", "show ip route",
    //   "show processes cpu", "show logging", "show lldp neighbors"
    Command execute(const std::string& device, std::string_view command);
    Command configure(const std::string& device, const std::vector<std::string>& lines);
    Command ping(const std::string& device, const std::string& target, int lost = 0);

    static const std::vector<std::string_view>& show_commands();

private:
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::string output_of(const std::string& device, std::string_view command);

    std::mt19937& random_;
};

} // namespace tevik::jobsim
