/*
 * Builds argument lists for the dgram tool, runs it, and reads back what it prints. For another
 * user, why_not_as has to come first: it checks the preconditions and tries the command that
 * dgram_as builds, while dgram_as itself checks nothing. Both use one copy of the tool, made on
 * first use and kept for the process. The text helpers match the tool's exact wording, so a change
 * to its messages or help layout must be followed here.
 */
#include "support/dgram.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "dgram/commands.h"
#include "dgram/core/report.h"

namespace test {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The tool and the build tree's libraries it links, where every user may
// run them; a reason in place of them where they could not be copied. The
// files go with the test binary, removed by the process that made them.
class ToolCopy {
public:
    ToolCopy() {
        // A failure in this body is kept as text, not thrown, so the static in tool_copy() is
        // built once either way and later calls get the same reason without copying again.
        try {
            ::chmod(dir_->path().c_str(), 0755);
            const Finished ldd = run_program({"/usr/bin/ldd", DGRAM_PROGRAM});
            if (ldd.exit_code != 0) throw std::runtime_error("ldd " DGRAM_PROGRAM " failed: " + ldd.output.err);
            copy(DGRAM_PROGRAM, "dgram", 0755);
            // "\tlibmy_socket.so.1 => /build/tree/libmy_socket.so.1 (0x...)"
            std::istringstream lines(ldd.output.out);
            for (std::string name, arrow, path; lines >> name >> arrow >> path;) {
                // rfind from position 0 is a prefix test; its slash keeps a sibling such as
                // /build/tree2 out when the build directory is /build/tree.
                if (arrow == "=>" && path.rfind(MY_SOCKET_BUILD_DIR "/", 0) == 0) copy(path, name, 0644);
                lines.ignore(4096, '\n');
            }
        } catch (const std::exception& e) {
            why_not_ = std::string("cannot copy the tool for other users: ") + e.what();
        }
    }
    // A forked child that leaves through exit() destroys its inherited static too, and would
    // delete files its parent still runs.
    ~ToolCopy() {
        if (getpid() != maker_) static_cast<void>(dir_.release());  // a forked child's: the files stay
    }
    ToolCopy(const ToolCopy&) = delete;
    ToolCopy& operator=(const ToolCopy&) = delete;
    const std::string& dir() const { return dir_->path(); }
    const std::string& why_not() const { return why_not_; }

private:
    void copy(const std::string& from, const std::string& name, mode_t mode) const {
        const std::string to = dir_->file(name);
        const std::string bytes = read_file(from);
        if (bytes.empty()) throw std::runtime_error("cannot read " + from);
        write_file(to, bytes);
        if (::chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + to);
    }
    pid_t maker_ = getpid();
    std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
    std::string why_not_;
};

const ToolCopy& tool_copy() {
    static const ToolCopy copy;
    return copy;
}

}  // namespace

std::vector<std::string> dgram(std::vector<std::string> args) {
    args.insert(args.begin(), DGRAM_PROGRAM);
    return args;
}

std::vector<std::string> dgram_as(uid_t uid, std::vector<std::string> args) {
    const std::string id = std::to_string(uid);
    const std::string& dir = tool_copy().dir();
    args.insert(args.begin(), {"/usr/bin/env", "LD_LIBRARY_PATH=" + dir, kSetpriv, "--reuid=" + id, "--regid=" + id,
                               "--clear-groups", dir + "/dgram"});
    return args;
}

std::string why_not_as(uid_t uid) {
    if (geteuid() != 0) return "needs root to run the tool as another user";
    if (access(kSetpriv, X_OK) != 0) return std::string("needs ") + kSetpriv + " (util-linux)";
    // Asked only after the two cheap checks, because the first call makes the directory and copies
    // the files.
    if (!tool_copy().why_not().empty()) return tool_copy().why_not();
    const Finished version = run_program(dgram_as(uid, {"--version"}));
    if (version.exit_code != 0)
        return "dgram --version as uid " + std::to_string(uid) + " exits with " + std::to_string(version.exit_code) +
               ": " + version.output.err;
    return "";
}

Finished run_shell(const std::string& command, const std::string& input, int timeout_ms) {
    return run_program({"/bin/sh", "-c", "DGRAM='" DGRAM_PROGRAM "'; " + command}, input, timeout_ms);
}

// The signal is repeated, up to 20 times 100 ms apart, since figures printed early may not hold
// the text yet. The command must already handle SIGUSR1, whose default action ends a process.
bool figures_reach(const Process& command, const std::string& text) {
    for (int asked = 0; asked < 20; ++asked) {
        kill(command.pid(), SIGUSR1);
        if (command.wait_for_err(text, 100)) return true;
    }
    return false;
}

std::string unfolded(const std::string& err) {
    std::string text = err;
    // The 8 characters replaced are the newline and "dgram: ", so "dgram: a\ndgram: b" becomes
    // "dgram: a b"; the first prefix has no newline before it and stays.
    for (size_t at = text.find("\ndgram: "); at != std::string::npos; at = text.find("\ndgram: ", at + 1))
        text.replace(at, 8, " ");
    return text;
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
    // The catch sits inside the captured function so that what report() prints lands in the output
    // as well.
    parsed.output = capture([&] {
        try {
            parsed.status = dgram::parse_command_line(static_cast<int>(argv.size()), argv.data()) ? -1 : 0;
        } catch (const dgram::UsageError& e) {
            parsed.status = dgram::report(e);
        }
    });
    return parsed;
}

std::map<std::string, std::string> help_options(const std::string& command) {
    const std::string help = parse_command_line({command, "--help"}).output.out;
    std::map<std::string, std::string> options;
    std::istringstream lines(help.substr(help.find("\nOptions:\n") + 1));
    // "  -c,--count N" gives "--count" mapped to "-c"; with no short name the first group is
    // empty. Lines indented deeper do not match, and the first blank line ends the options.
    const std::regex entry(R"(^  (?:(-\w),)?(--[a-z][a-z-]*)\b.*)");
    std::string line;
    std::getline(lines, line);
    for (std::smatch m; std::getline(lines, line) && !line.empty();)
        if (std::regex_match(line, m, entry)) options[m[2]] = m[1];
    return options;
}

}  // namespace test
