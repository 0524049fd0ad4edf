#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

int Fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

namespace {

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
}

Fd temp_file() {
    char name[] = "/tmp/my_socket_out.XXXXXX";
    Fd fd(mkstemp(name));
    if (fd.get() < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}

}  // namespace

Output capture(const std::function<void()>& fn) {
    Fd out = temp_file();
    Fd err = temp_file();
    fflush(stdout);
    fflush(stderr);
    Fd saved_out(dup(STDOUT_FILENO));
    Fd saved_err(dup(STDERR_FILENO));
    dup2(out.get(), STDOUT_FILENO);
    dup2(err.get(), STDERR_FILENO);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), STDOUT_FILENO);
    dup2(saved_err.get(), STDERR_FILENO);
    return {read_all(out.get()), read_all(err.get())};
}

Child in_child(const std::function<int()>& fn) {
    Fd out = temp_file();
    Fd err = temp_file();
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        const int code = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Child child;
    child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child.output = {read_all(out.get()), read_all(err.get())};
    return child;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw std::runtime_error("getsockname failed");
    return sa.sin_port;
}

namespace {

Fd bound_udp_socket() {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback();
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
    return fd;
}

}  // namespace

uint16_t unused_udp_port() { return local_port(bound_udp_socket().get()); }

UdpPeer::UdpPeer() : fd_(bound_udp_socket()), port_(local_port(fd_.get())) {}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) const {
    if (!readable(fd(), timeout_ms)) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    socklen_t len = sizeof d.from;
    const ssize_t n = recvfrom(fd(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    return d;
}

void UdpPeer::send_to(uint16_t port, const std::string& payload) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = loopback();
    if (sendto(fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
        static_cast<ssize_t>(payload.size()))
        throw std::runtime_error("UdpPeer::send_to failed");
}

TempDir::TempDir() {
    char name[] = "/tmp/my_socket_test.XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

TempDir::~TempDir() {
    for (const std::string& name : entries()) {
        const std::string path = file(name);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
    rmdir(path_.c_str());
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

namespace {

struct FaultState {
    bool armed = false;
    int remaining = 0;
    int err = 0;
    int attempts = 0;
};
FaultState faults;

// Counts the call; true when it is to fail (errno set).
bool inject_fault() {
    if (!faults.armed) return false;
    ++faults.attempts;
    if (faults.remaining == 0) return false;
    --faults.remaining;
    errno = faults.err;
    return true;
}

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

SendFaults::SendFaults(int count, int err) { faults = {true, count, err, 0}; }
SendFaults::~SendFaults() { faults = {}; }
int SendFaults::attempts() const { return faults.attempts; }

}  // namespace test

// The library's calls resolve to these definitions in the test executable
// before libc's, which lets a test fail a send with a code the kernel does
// not produce on demand for a datagram (EINTR, EAGAIN).
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t addr_len) {
    static const auto real = test::next_symbol<decltype(&sendto)>("sendto");
    if (test::inject_fault()) return -1;
    return real(fd, buf, len, flags, addr, addr_len);
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static const auto real = test::next_symbol<decltype(&send)>("send");
    if (test::inject_fault()) return -1;
    return real(fd, buf, len, flags);
}
