// Fixtures shared by the tests: owned descriptors, temp directories,
// loopback peers, output capture, forked children and send faults.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test {

// Owns one descriptor and closes it.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int release() noexcept;

private:
    int fd_;
};

std::set<int> open_descriptors();

// Every test leaves the process's descriptors as it found them. Taken before
// the derived fixture's members exist and checked after they are gone, so
// the fixture's own sockets count as well.
class SocketTest : public ::testing::Test {
protected:
    SocketTest() : before_(open_descriptors()) {}
    ~SocketTest() override { EXPECT_EQ(open_descriptors(), before_) << "descriptors differ after the test"; }

private:
    std::set<int> before_;
};

struct Output {
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs fn with the standard output and error redirected into files.
Output capture(const std::function<void()>& fn);

// A process run to its end: its exit code (-1 when it did not exit
// normally) and what it printed.
struct Finished {
    int exit_code = -1;
    Output output;
};

// Runs fn in a forked child, where rlimits, credentials and filters can be
// changed without touching the test process; fn's result is the exit code.
Finished in_child(const std::function<int()>& fn);

uint32_t loopback();                 // 127.0.0.1, network byte order
uint16_t local_port(int fd);         // bound port, network byte order
uint16_t unused_udp_port();          // a loopback port with nobody bound to it

struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};

// A UDP socket on 127.0.0.1 at a port the kernel chose.
class UdpPeer {
public:
    UdpPeer();
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }  // network byte order
    // The next datagram, or nothing within timeout_ms.
    std::optional<Datagram> receive(int timeout_ms = 2000) const;
    void send_to(uint16_t port, const std::string& payload) const;

private:
    Fd fd_;
    uint16_t port_;
};

// True when a datagram is readable on fd within timeout_ms.
bool readable(int fd, int timeout_ms);

// A private directory, removed with what it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

std::vector<uint8_t> bytes(const std::string& s);

// Unix-domain datagram helpers, written with the plain system calls.
sockaddr_un unix_address(const std::string& path);
Fd unix_socket();                                 // unbound
Fd bound_unix_socket(const std::string& path);    // bound to path
// The next datagram on any datagram socket, or nothing within timeout_ms.
std::optional<std::string> receive_datagram(int fd, int timeout_ms = 2000);
// Sends payload from fd to the socket at path; true when it left whole.
bool send_unix(int fd, const std::string& path, const std::string& payload);
enum class FileType { none, socket, regular, directory, symlink, other };
FileType file_type(const std::string& path);      // lstat: links are not followed
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// From now on, in this process, setsockopt(SOL_SOCKET, optname) fails with
// err (a seccomp filter; for forked children). False if it cannot be set.
bool refuse_socket_option(int optname, int err);

// Two network namespaces made for one test and removed with it: "a" and "b"
// joined by a veth pair (veth0 in each, 10.77.0.1 and 10.77.0.2), and in "a"
// a second veth pair whose end has a 15-character name, 10.77.1.1.
class NetnsPair {
public:
    static constexpr const char* kOtherDevice = "abcdefghijklmno";
    // Empty when the namespaces can be made here, else why not.
    static std::string unavailable();
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    uint32_t a_addr() const;  // network byte order
    uint32_t b_addr() const;
    // Runs fn with this thread in namespace a or b; sockets made there stay there.
    void in_a(const std::function<void()>& fn) const { enter(a_, fn); }
    void in_b(const std::function<void()>& fn) const { enter(b_, fn); }

private:
    void enter(const std::string& name, const std::function<void()>& fn) const;
    void remove() const;
    std::string a_;
    std::string b_;
};

// Datagrams that carry their sequence number and a checksum of themselves.
std::string stamped(uint32_t seq, size_t size);
// The sequence number of an intact stamped datagram, or nothing.
std::optional<uint32_t> stamp_of(const std::string& datagram);

// Reads datagrams from fd until `max` have come or none comes for idle_ms.
std::vector<std::string> drain(int fd, size_t max, int idle_ms = 1000);
// Asks for a receive buffer of `bytes`, beyond rmem_max where root may.
void set_receive_buffer(int fd, int bytes);

// The sequence numbers of stamped datagrams, each expected intact and once
// (a damaged or repeated one fails the test).
std::set<uint32_t> stamps_received_once(const std::vector<std::string>& datagrams);

// While it lives, a SIGALRM fires once after `us` microseconds, with a handler
// installed without SA_RESTART, so that a blocked call returns EINTR.
class InterruptAfter {
public:
    explicit InterruptAfter(long us);
    ~InterruptAfter();
    InterruptAfter(const InterruptAfter&) = delete;
    InterruptAfter& operator=(const InterruptAfter&) = delete;

private:
    struct sigaction previous_ {};
};

// Runs fn(0) .. fn(threads - 1) at once, each on its own thread.
void in_threads(int threads, const std::function<void(int)>& fn);

// A program started with its arguments and standard input (a file holding
// `input`), its output going to files. Killed if it outlives the bound.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& input = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }
    // What it has written to its standard error so far.
    std::string err_so_far() const;
    // Waits until its standard error holds `text`; false after timeout_ms.
    bool wait_for_err(const std::string& text, int timeout_ms = 5000) const;
    // Waits for it to end (killing it after timeout_ms) and collects its output.
    Finished finish(int timeout_ms = 10000);

private:
    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
};

// Runs a program to its end.
Finished run_program(const std::vector<std::string>& argv, const std::string& input = "", int timeout_ms = 10000);

// A path inside dir that is exactly length characters long.
std::string path_of_length(const TempDir& dir, size_t length);

// Send faults: while armed, the next `count` calls to sendto or send in this
// process fail with `err` without reaching the kernel; later calls pass.
class SendFaults {
public:
    SendFaults(int count, int err);
    ~SendFaults();
    SendFaults(const SendFaults&) = delete;
    SendFaults& operator=(const SendFaults&) = delete;
    int attempts() const;  // calls seen while armed, failed or passed
};

}  // namespace test
