// Fixtures shared by the tests: owned descriptors, temp directories,
// loopback peers, output capture, forked children and send faults.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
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

struct Child {
    int exit_code = -1;  // -1 when the child did not exit normally
    Output output;
};

// Runs fn in a forked child, where rlimits, credentials and filters can be
// changed without touching the test process; fn's result is the exit code.
Child in_child(const std::function<int()>& fn);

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
std::optional<std::string> receive_unix(int fd, int timeout_ms = 2000);
enum class FileType { none, socket, regular, directory, symlink, other };
FileType file_type(const std::string& path);      // lstat: links are not followed
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// From now on, in this process, setsockopt(SOL_SOCKET, optname) fails with
// err (a seccomp filter; for forked children). False if it cannot be set.
bool refuse_socket_option(int optname, int err);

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
