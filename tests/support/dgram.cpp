#include "support/dgram.h"

#include <arpa/inet.h>

#include "dgram/commands.h"
#include "dgram/core/report.h"

namespace test {

std::vector<std::string> dgram(std::vector<std::string> args) {
    args.insert(args.begin(), DGRAM_PROGRAM);
    return args;
}

Finished run_shell(const std::string& command, const std::string& input, int timeout_ms) {
    return run_program({"/bin/sh", "-c", "DGRAM='" DGRAM_PROGRAM "'; " + command}, input, timeout_ms);
}

uint16_t udp_port_of(const Process& receiver) {
    const std::string key = "receiving on udp ";
    if (!receiver.wait_for_err(key)) return 0;
    receiver.wait_for_err("\n");
    const std::string err = receiver.err_so_far();
    // ADDR:PORT, then a blank, a comma or the line's end.
    const size_t at = err.find(key) + key.size();
    const std::string address = err.substr(at, err.find_first_of(" ,\n", at) - at);
    return htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
}

Parsed parse_command_line(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"dgram"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed parsed;
    parsed.output = capture([&] {
        try {
            parsed.status = dgram::parse_command_line(static_cast<int>(argv.size()), argv.data()) ? -1 : 0;
        } catch (const dgram::UsageError& e) {
            parsed.status = dgram::report(e);
        }
    });
    return parsed;
}

}  // namespace test
