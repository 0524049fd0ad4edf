/*
 * Gives tests real sockets on loopback, on Unix-domain paths and in network namespaces, using
 * plain system calls. Setup that fails throws, while the receiving functions wait in readable()
 * and then read without blocking, so that a missing datagram ends as an empty optional. Ports stay
 * in network byte order from getsockname through to the address builders. The namespace classes
 * run the ip command to build and delete their namespaces, and enter() moves the calling thread
 * into one for the length of a callback.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace test {

namespace {

// Port 0 leaves the choice to the kernel; local_port() then tells which port it was.
Fd bound_udp_socket() {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in sa = loopback_address(0);
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
    return fd;
}

// The ports the kernel gives a bind to port 0: a port outside them is taken
// by no other test's receiver while this one counts on it being closed.
std::pair<int, int> ephemeral_ports() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // These values stand when the range cannot be opened.
    int low = 32768;
    int high = 60999;
    range >> low >> high;
    return {low, high};
}

// Takes the port in network byte order. The zeroed address is the wildcard, so the bind fails if a
// plain UDP socket holds the port on one local address only. The probe's socket closes on return,
// which leaves the port unbound again.
bool free_on_every_address(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    return fd.get() >= 0 && bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw std::runtime_error("getsockname failed");
    return sa.sin_port;
}

// Draws random ports and skips those in the ephemeral range before probing. With a range of 32768
// to 60999, the candidates are 1024 to 32767 and 61000 to 65535. Random picks make it unlikely
// that test processes running side by side settle on the same port.
uint16_t unused_udp_port() {
    const auto [low, high] = ephemeral_ports();
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(1024, 65535);
    for (int tries = 0; tries < 1000; ++tries) {
        const int p = port(pick);
        if (p >= low && p <= high) continue;
        if (free_on_every_address(htons(static_cast<uint16_t>(p)))) return htons(static_cast<uint16_t>(p));
    }
    // The temporary socket lives until local_port() has read its port, then closes, so the port
    // returned has no owner.
    return local_port(bound_udp_socket().get());  // a range that leaves nothing outside it
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Relies on fd_ being declared before port_: members are initialised in that order, and the port
// is read from the socket.
UdpPeer::UdpPeer() : fd_(bound_udp_socket()), port_(local_port(fd_.get())) {}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) const {
    if (!readable(fd(), timeout_ms)) return std::nullopt;
    Datagram d;
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off.
    d.bytes.resize(65536);
    socklen_t len = sizeof d.from;
    const ssize_t n =
        recvfrom(fd(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&d.from), &len);
    // Only a failed read gives nothing; an empty datagram has n == 0 and comes back as a Datagram
    // with no bytes.
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    return d;
}

void UdpPeer::send_to(uint16_t port, const std::string& payload) const {
    const sockaddr_in sa = loopback_address(port);
    if (sendto(fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) !=
        static_cast<ssize_t>(payload.size()))
        throw std::runtime_error("UdpPeer::send_to failed");
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // An error condition on the socket also makes poll return 1; the receiving functions then find
    // out from their own read.
    return poll(&p, 1, timeout_ms) == 1;
}

Fd unix_socket() {
    // Kept from the programs a test starts: a socket a test closes is closed.
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error("cannot create a Unix-domain socket");
    return fd;
}

Fd bound_unix_socket(const std::string& path) {
    Fd fd = unix_socket();
    const sockaddr_un un = unix_address(path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0)
        throw std::runtime_error("cannot bind " + path);
    return fd;
}

Fd bound_unix_socket_in(const std::string& dir, const std::string& name) {
    // O_PATH is enough for fchdir and asks for no read permission on the directory.
    const Fd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (here.get() < 0 || chdir(dir.c_str()) != 0) throw std::runtime_error("cannot go into " + dir);
    // Goes back on every way out, also when the bind below throws. It is declared after `here`, so
    // it runs while that descriptor is still open.
    struct Back {
        int here;
        ~Back() {
            if (fchdir(here) != 0) std::abort();  // the rest of the run would be in the wrong directory
        }
    } back{here.get()};
    return bound_unix_socket(name);
}

namespace {

// Binds with an address length that covers just name_length bytes of sun_path. The length matters
// for both callers: an abstract name is all the bytes it covers, so trailing zeros would become
// part of the name, and a path that fills sun_path has no zero to end it.
Fd bound_at(const sockaddr_un& un, size_t name_length, const std::string& what) {
    Fd fd = unix_socket();
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&un),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length)) != 0)
        throw std::runtime_error("cannot bind " + what + ": " + strerror(errno));
    return fd;
}

}  // namespace

Fd bound_unix_socket_whole(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() != sizeof un.sun_path) throw std::invalid_argument(path + " does not fill sun_path");
    memcpy(un.sun_path, path.data(), path.size());
    return bound_at(un, path.size(), path);
}

Fd bound_abstract_socket(const std::string& name) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The leading zero byte that marks an abstract name takes one place, so 107 characters is the
    // longest name.
    if (name.size() + 1 > sizeof un.sun_path) throw std::invalid_argument("@" + name + " does not fit sun_path");
    memcpy(un.sun_path + 1, name.data(), name.size());
    // For "abc" the length is 4: the zero byte and three letters.
    return bound_at(un, name.size() + 1, "@" + name);
}

// A datagram longer than capacity is cut, and the rest of it is lost, as recv does on datagram
// sockets.
std::optional<std::string> receive_datagram(int fd, int timeout_ms, size_t capacity) {
    if (!readable(fd, timeout_ms)) return std::nullopt;
    std::string buf(capacity, '\0');
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::optional<UnixDatagram> receive_unix(int fd, int timeout_ms) {
    if (!readable(fd, timeout_ms)) return std::nullopt;
    UnixDatagram d;
    d.bytes.resize(65536);
    sockaddr_un from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // An unbound sender leaves len too short to reach sun_path, so d.from stays empty. An abstract
    // sender's name starts with a zero byte, where strnlen stops at once, so it looks the same as
    // an unbound one.
    d.bytes.resize(static_cast<size_t>(n));
    // Within sun_path: a sender bound at all of it is reported one byte longer.
    if (len > offsetof(sockaddr_un, sun_path))
        d.from.assign(from.sun_path,
                      strnlen(from.sun_path, std::min(len - offsetof(sockaddr_un, sun_path), sizeof from.sun_path)));
    return d;
}

namespace {

// Shared by the two senders below, which differ in flags alone: with 0, a full receiver queue
// makes sendto wait on a blocking socket, and with MSG_DONTWAIT it fails at once.
bool send_unix_with(int fd, const std::string& path, const std::string& payload, int flags) {
    const sockaddr_un to = unix_address(path);
    return sendto(fd, payload.data(), payload.size(), flags, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
}

}  // namespace

bool send_unix(int fd, const std::string& path, const std::string& payload) {
    return send_unix_with(fd, path, payload, 0);
}

bool send_unix_now(int fd, const std::string& path, const std::string& payload) {
    return send_unix_with(fd, path, payload, MSG_DONTWAIT);
}

// The idle time starts afresh after each datagram, so the whole call can last far longer than
// idle_ms.
std::vector<std::string> drain(int fd, size_t max, int idle_ms) {
    std::vector<std::string> got;
    while (got.size() < max) {
        std::optional<std::string> d = receive_datagram(fd, idle_ms);
        if (!d) break;
        got.push_back(std::move(*d));
    }
    return got;
}

long read_slowly(int fd) {
    long n = 0;
    // The bound of 100000 ends the loop even if a sender never stops. An empty datagram still
    // counts, since the optional holds a value.
    for (; n < 100000 && receive_datagram(fd, 1000); ++n) usleep(2000);
    return n;
}

long unix_queue_length() {
    std::ifstream qlen("/proc/sys/net/unix/max_dgram_qlen");
    // Stays 0 when the setting cannot be read.
    long n = 0;
    qlen >> n;
    return n;
}

void set_receive_buffer(int fd, int bytes) {
    // The forced form needs CAP_NET_ADMIN; the plain one is the fallback, and the kernel caps it
    // at rmem_max.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

namespace {

// Runs one ip command with its output discarded. A non-zero exit throws with the whole command in
// the message, which is how a failed step is told apart.
void ip(const std::string& args) {
    const std::string command = "ip " + args + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string unshare_unavailable(const std::string& flags) {
    if (geteuid() != 0) return "namespaces of a test's own need root";
    if (std::system(("unshare " + flags + " true >/dev/null 2>&1").c_str()) != 0)
        return "unshare " + flags + " fails here";
    return "";
}

std::string NetnsPair::unavailable() {
    if (geteuid() != 0) return "network namespaces need root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) return "iproute2's ip is not installed";
    // Some sandboxes (a chroot, say) let ip make a namespace but not work in
    // it: a probe makes one and a veth pair inside it.
    const std::string probe = "my_socket_" + std::to_string(getpid()) + "_probe";
    // The process id in the name keeps test processes that run at once from meeting. The second
    // command runs only if the first has made the namespace.
    const int made = std::system(("ip netns add " + probe + " >/dev/null 2>&1 && ip -n " + probe +
                                  " link add probe0 type veth peer name probe1 >/dev/null 2>&1")
                                     .c_str());
    // Removal is tried whatever happened above, since the namespace may exist even though the veth
    // step failed.
    const int removed = std::system(("ip netns del " + probe + " >/dev/null 2>&1").c_str());
    (void)removed;
    if (made != 0) return "network namespaces cannot be set up here (ip -n fails)";
    return "";
}

NetnsPair::NetnsPair()
    : a_("my_socket_" + std::to_string(getpid()) + "_a"), b_("my_socket_" + std::to_string(getpid()) + "_b") {
    // A destructor does not run for an object whose constructor threw, so a half-built pair has to
    // be removed here.
    try {
        ip("netns add " + a_);
        ip("netns add " + b_);
        // The peer is created directly in b, so both ends can be called veth0 without a clash.
        ip("-n " + a_ + " link add veth0 type veth peer name veth0 netns " + b_);
        // Both ends of this pair stay in a. 15 characters is the longest interface name Linux
        // takes, as its 16 bytes include the final zero.
        ip("-n " + a_ + " link add " + kOtherDevice + " type veth peer name side1");
        ip("-n " + a_ + " addr add 10.77.0.1/24 dev veth0");
        ip("-n " + b_ + " addr add 10.77.0.2/24 dev veth0");
        ip("-n " + a_ + " addr add 10.77.1.1/24 dev " + kOtherDevice);
        // Interfaces start down in a new namespace, loopback included. side1 has to come up as
        // well, because a veth end has no carrier while its peer is down.
        for (const std::string dev : {"lo", "veth0", kOtherDevice, "side1"})
            ip("-n " + a_ + " link set " + dev + " up");
        for (const std::string dev : {"lo", "veth0"}) ip("-n " + b_ + " link set " + dev + " up");
    } catch (...) {
        remove();
        throw;
    }
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() const {
    // Deleting a namespace takes its interfaces with it.
    for (const std::string& name : {a_, b_}) {
        // The result is ignored because, after a failed constructor, one of the namespaces may not
        // exist.
        const int ignored = std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
        (void)ignored;
    }
}

uint32_t NetnsPair::a_addr() const { return htonl(0x0a4d0001); }
uint32_t NetnsPair::b_addr() const { return htonl(0x0a4d0002); }

namespace {

// fn with this thread in the namespace `name` of ip netns, and back.
void enter(const std::string& name, const std::function<void()>& fn) {
    // setns moves the calling thread alone, so the way home is taken from thread-self; /proc/self
    // would name the main thread's namespace. Both descriptors are opened before the move.
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd there(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (home.get() < 0 || there.get() < 0 || setns(there.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter namespace " + name);
    fn();
    if (setns(home.get(), CLONE_NEWNET) != 0) std::abort();  // the rest of the suite would run in the wrong place
}

}  // namespace

void NetnsPair::in_a(const std::function<void()>& fn) const { enter(a_, fn); }
void NetnsPair::in_b(const std::function<void()>& fn) const { enter(b_, fn); }

LoopbackNetns::LoopbackNetns() : name_("my_socket_" + std::to_string(getpid()) + "_lo") {
    // Outside the try: if this fails, there is no namespace of ours to delete.
    ip("netns add " + name_);
    try {
        ip("-n " + name_ + " link set lo up");
    } catch (...) {
        const int ignored = std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
        (void)ignored;
        throw;
    }
}

LoopbackNetns::~LoopbackNetns() {
    const int ignored = std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    (void)ignored;
}

void LoopbackNetns::in(const std::function<void()>& fn) const { enter(name_, fn); }

// /proc/sys/net answers for the namespace of the thread that opens it.
bool LoopbackNetns::set(const std::string& name, const std::string& value) const {
    bool written = false;
    enter(name_, [&] {
        std::string path = "/proc/sys/" + name;
        // "net.ipv4.ip_local_port_range" becomes /proc/sys/net/ipv4/ip_local_port_range.
        std::replace(path.begin(), path.end(), '.', '/');
        std::FILE* f = std::fopen(path.c_str(), "we");
        if (f == nullptr) return;
        written = std::fputs(value.c_str(), f) >= 0;
        // fputs may only fill the buffer, so a value the kernel refuses shows up when fclose
        // flushes it. fclose stands first in the condition so that it runs even after a failed
        // fputs.
        written = std::fclose(f) == 0 && written;
    });
    return written;
}

}  // namespace test
