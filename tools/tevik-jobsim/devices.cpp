/*
 * Generates the text a simulated router lab would answer, as Command pairs of a banner line and
 * the device output. The four devices have fixed names, and each one's loopback address and
 * interface addresses come from its position in that list. execute echoes the command between
 * prompts and fills the body from output_of. configure echoes each line under a prompt that
 * follows the configuration mode, and ping renders a fixed dialog with the given loss. Every
 * variable number is drawn through number() from the shared generator, so for one seed the logs
 * depend on the order of calls: adding or moving a draw shifts every later value.
 */
#include "tools/tevik-jobsim/devices.hpp"

#include <cstdio>

namespace tevik::jobsim {

namespace {

constexpr std::string_view RELEASE = "9.3.2";

std::string prompt(const std::string& device, std::string_view mode = {}) {
    // "edge-r1" gives "edge-r1#"; with mode "config-if" it gives "edge-r1(config-if)#".
    return mode.empty() ? device + "#" : device + "(" + std::string(mode) + ")#";
}

// printf into a string, for the aligned columns of the outputs.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char buffer[256];
    // snprintf always terminates inside the 256-byte buffer, so the result has at most 255
    // characters.
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    // Lines are separated by newlines with none after the last, matching Command::output.
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::size_t index_of(std::string_view device) {
    const auto& all = Lab::devices();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == device) return i;
    // A name not in the list falls back to index 0, the first device.
    return 0;
}

} // namespace

const std::vector<std::string>& Lab::devices() {
    static const std::vector<std::string> all = {"edge-r1", "core-r2", "core-r3", "edge-r4"};
    return all;
}

// The loopback is the device's position plus one; "core-r2" is index 1, so 10.255.0.2.
std::string Lab::loopback(std::string_view device) { return "10.255.0." + std::to_string(index_of(device) + 1); }

const std::vector<std::string_view>& Lab::show_commands() {
    static const std::vector<std::string_view> all = {
        "show version", "show ip interface brief", "show bgp summary", "show ip route", "show processes cpu",
        "show logging", "show lldp neighbors"};
    return all;
}

Command Lab::execute(const std::string& device, std::string_view command) {
    // The output echoes the command after a prompt, then the answer, and ends on a fresh prompt.
    return {"+++ " + device + ": executing command '" + std::string(command) + "' +++",
            prompt(device) + std::string(command) + "\n" + output_of(device, command) + "\n" + prompt(device)};
}

Command Lab::configure(const std::string& device, const std::vector<std::string>& lines) {
    std::vector<std::string> out = {prompt(device) + "configure terminal",
                                    "Enter configuration commands, one per line.  End with CNTL/Z."};
    std::string mode = "config";
    for (const auto& line : lines) {
        out.push_back(prompt(device, mode) + line);
        // The mode changes only after the line is echoed, so "interface ..." itself shows under
        // "(config)" and the lines after it under "(config-if)". The mode never returns to
        // "config" before "end".
        if (line.starts_with("interface")) mode = "config-if";
        if (line.starts_with("router")) mode = "config-router";
    }
    out.push_back(prompt(device, mode) + "end");
    out.push_back(prompt(device));
    return {"+++ " + device + ": config +++", joined(out)};
}

Command Lab::ping(const std::string& device, const std::string& target, int lost) {
    // With lost = 2: ok = 3, giving "!!!.." and "Success rate is 60 percent (3/5)".
    const int ok = 5 - lost;
    return {"+++ " + device + ": ping +++",
            joined({prompt(device) + "ping", "Protocol [ip]: ", "Target IP address: " + target, "Repeat count [5]: 5",
                    "Datagram size [100]: 1500", "Timeout in seconds [2]: 2", "Type escape sequence to abort.",
                    "Sending 5, 1500-byte ICMP Echos to " + target + ", timeout is 2 seconds:",
                    std::string(static_cast<std::size_t>(ok), '!') + std::string(static_cast<std::size_t>(lost), '.'),
                    format("Success rate is %d percent (%d/5), round-trip min/avg/max = 1/%d/%d ms", ok * 20, ok,
                           number(1, 3), number(3, 6)),
                    prompt(device)})};
}

std::string Lab::output_of(const std::string& device, std::string_view command) {
    const auto& all = devices();
    if (command == "show version")
        return joined({"Router Operating System, release " + std::string(RELEASE) + " (build 4411)",
                       "System image file: flash:/ros-" + std::string(RELEASE) + "-x86_64.bin", "",
                       format("%s uptime is %d days, %d hours, %d minutes", device.c_str(), number(3, 40),
                              number(0, 23), number(0, 59)),
                       format("Memory: 16384 MB total, %d MB free", number(7000, 11000)),
                       format("Serial number: LAB%07d", number(0, 9999999))});
    if (command == "show ip interface brief") {
        std::vector<std::string> rows = {format("%-14s%-17s%-8s%s", "Interface", "IP-Address", "OK?", "Status")};
        rows.push_back(format("%-14s%-17s%-8s%s", "loopback0", loopback(device).c_str(), "YES", "up"));
        for (int port = 1; port <= 4; ++port) {
            const bool up = port <= 2;
            const std::string address = up ? format("10.0.%zu.%d", index_of(device) * 10 + port, 1) : "unassigned";
            rows.push_back(format("%-14s%-17s%-8s%s", ("eth1/" + std::to_string(port)).c_str(), address.c_str(), "YES",
                                  up ? "up" : "admin-down"));
        }
        return joined(rows);
    }
    if (command == "show bgp summary") {
        std::vector<std::string> rows = {
            "BGP router identifier " + loopback(device) + ", local AS number 65000",
            format("%-16s%-7s%-9s%-9s%s", "Neighbor", "AS", "MsgRcvd", "MsgSent", "State/PfxRcd")};
        // One neighbor row per other device, addressed by its loopback.
        for (const auto& peer : all)
            if (peer != device)
                rows.push_back(format("%-16s%-7d%-9d%-9d%d", loopback(peer).c_str(), 65000, number(2000, 9000),
                                      number(2000, 9000), number(96, 140)));
        return joined(rows);
    }
    if (command == "show ip route") {
        std::vector<std::string> rows = {"Codes: C - connected, O - ospf, B - bgp", ""};
        for (const auto& peer : all)
            if (peer != device)
                rows.push_back(format("O     %s/32 [110/%d] via 10.0.%d.2, eth1/1", loopback(peer).c_str(),
                                      number(2, 21), number(10, 40)));
        // Between 6 and 14 BGP routes, each drawing three more numbers.
        const int routes = number(6, 14);
        for (int n = 0; n < routes; ++n)
            rows.push_back(format("B     10.44.%d.0/24 [20/0] via 10.255.0.%d, %dd%02dh", n, number(1, 4), number(1, 9),
                                  number(0, 23)));
        return joined(rows);
    }
    if (command == "show processes cpu") {
        std::vector<std::string> rows = {
            format("CPU utilization for five seconds: %d%%; one minute: %d%%", number(2, 15), number(2, 12)),
            " PID  Runtime(ms)  Process"};
        int pid = 101;
        // PIDs run 101 to 107, one per process name.
        for (const char* name : {"routing-mgr", "bgp", "ospf", "bfd", "ifmgr", "lldp", "sshd"})
            rows.push_back(format("%4d %12d  %s", pid++, number(1000, 900000), name));
        return joined(rows);
    }
    if (command == "show logging") {
        std::vector<std::string> rows = {"Log Buffer (262144 bytes):"};
        for (int n = 0; n < 6; ++n)
            rows.push_back(format("Mar 18 01:%02d:%02d.%03d %%BGP-5-ADJCHANGE: neighbor 10.0.%d.2 Up", 10 + n * 7,
                                  number(0, 59), number(0, 999), number(10, 40)));
        return joined(rows);
    }
    if (command == "show lldp neighbors") {
        std::vector<std::string> rows = {format("%-20s%-12s%s", "Device ID", "Local Intf", "Port ID")};
        int port = 1;
        // Local ports are numbered in device order, skipping the device itself.
        for (const auto& peer : all)
            if (peer != device)
                rows.push_back(
                    format("%-20s%-12s%s", peer.c_str(), ("eth1/" + std::to_string(port++)).c_str(), "eth1/1"));
        return joined(rows);
    }
    // Any command not matched above gets this error line.
    return "% Invalid input detected at '^' marker.";
}

} // namespace tevik::jobsim
