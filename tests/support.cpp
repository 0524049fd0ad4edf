/*
 * Backs the tests with what they need around the library: owned descriptors and temporary
 * directories, captured output, forked children and spawned programs, loopback and Unix-domain
 * peers, network namespaces, checksummed datagrams, a timed signal and failing sends. Many set-up
 * failures throw runtime_error, while a receive that gets nothing returns an empty optional.
 * Captured output goes through unlinked temporary files that read_all reads by offset, so it can
 * be read while a child still writes. Ports and IPv4 addresses are passed in network byte order.
 */
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and keep its number.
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
    // Opening the directory added a descriptor of its own to the list; dirfd needs dir still open.
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

namespace {

// pread leaves the file offset alone: a writer that shares it (a child's
// standard output) keeps appending where it was.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    // The length read so far is the next offset: 5000 bytes come as 4096 at 0 and 904 at 4096, and
    // the read at 5000 gives 0 and ends the loop. An error ends it too.
    for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// -1 stands for death by a signal; a real exit code is 0 to 255.
int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

Fd temp_file() {
    char name[] = "/tmp/my_socket_out.XXXXXX";
    Fd fd(mkstemp(name));
    if (fd.get() < 0) throw std::runtime_error("mkstemp failed");
    // The file lives on without a name until its last descriptor closes, so nothing is left to
    // clean up.
    unlink(name);
    return fd;
}

}  // namespace

Output capture(const std::function<void()>& fn) {
    Fd out = temp_file();
    Fd err = temp_file();
    // Text buffered before fn would otherwise be written into the capture files.
    fflush(stdout);
    fflush(stderr);
    Fd saved_out(dup(STDOUT_FILENO));
    Fd saved_err(dup(STDERR_FILENO));
    dup2(out.get(), STDOUT_FILENO);
    dup2(err.get(), STDERR_FILENO);
    fn();
    // Push fn's buffered text out while 1 and 2 still point at the files; after the dup2 calls it
    // would go to the real streams.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), STDOUT_FILENO);
    dup2(saved_err.get(), STDERR_FILENO);
    return {read_all(out.get()), read_all(err.get())};
}

Finished in_child(const std::function<int()>& fn) {
    Fd out = temp_file();
    Fd err = temp_file();
    // fork copies the stdio buffers, so unflushed text could be written by both processes.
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
        // _exit skips the exit handlers and static destructors inherited from the test program. It
        // does not flush either, hence the two calls above.
        _exit(code);
    }
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave status at 0, which reads as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {exit_code_of(status), {read_all(out.get()), read_all(err.get())}};
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = loopback();
    return sa;
}

}  // namespace

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw std::runtime_error("getsockname failed");
    return sa.sin_port;
}

namespace {

Fd bound_udp_socket() {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in sa = loopback_address(0);
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
    return fd;
}

}  // namespace

// The temporary socket closes before the caller gets the number, so the caller can bind the port.
uint16_t unused_udp_port() { return local_port(bound_udp_socket().get()); }

UdpPeer::UdpPeer() : fd_(bound_udp_socket()), port_(local_port(fd_.get())) {}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // Also true for a pending socket error, since poll reports that unasked; the receive functions
    // therefore check their result as well.
    return poll(&p, 1, timeout_ms) == 1;
}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) const {
    if (!readable(fd(), timeout_ms)) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    socklen_t len = sizeof d.from;
    // Linux can drop a datagram with a bad checksum after poll has announced it; MSG_DONTWAIT
    // keeps the call from blocking then. An empty datagram gives n == 0 and is returned, unlike a
    // timeout.
    const ssize_t n = recvfrom(fd(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&d.from), &len);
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
        // lstat, so a symbolic link to a directory is unlinked and not passed to rmdir, which
        // would fail.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
    rmdir(path_.c_str());
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // >= keeps at least one zero byte after the path: of the 108 bytes, 107 can be used.
    if (path.size() >= sizeof un.sun_path) throw std::runtime_error("unix path too long: " + path);
    memcpy(un.sun_path, path.data(), path.size());
    return un;
}

Fd unix_socket() {
    Fd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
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

std::optional<std::string> receive_datagram(int fd, int timeout_ms) {
    if (!readable(fd, timeout_ms)) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

bool send_unix(int fd, const std::string& path, const std::string& payload) {
    const sockaddr_un to = unix_address(path);
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
}

// Looks at the path itself, so a link is reported as symlink even when it points at a socket. Any
// lstat failure counts as none.
FileType file_type(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return FileType::none;
    if (S_ISSOCK(st.st_mode)) return FileType::socket;
    if (S_ISREG(st.st_mode)) return FileType::regular;
    if (S_ISDIR(st.st_mode)) return FileType::directory;
    if (S_ISLNK(st.st_mode)) return FileType::symlink;
    return FileType::other;
}

std::string read_file(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY));
    return fd.get() < 0 ? std::string() : read_all(fd.get());
}

void write_file(const std::string& path, const std::string& content) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd.get() < 0 || write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + path);
}

bool refuse_socket_option(int optname, int err) {
#if defined(__x86_64__)
    // Call numbers differ between architectures, so the filter checks this before it compares nr.
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    auto load = [](size_t offset) { return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offset)}; };
    auto unless = [](uint32_t value) { return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, value}; };  // skips the allow
    const sock_filter allow{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW};
    // Four checks of three instructions, then the refusal. For the chosen option each jump skips
    // its allow, from 1 to 3, 4 to 6, 7 to 9 and 10 to 12, the refusal; the first value that
    // differs falls into the allow after it.
    sock_filter filter[] = {
        load(offsetof(seccomp_data, arch)),    unless(arch),                             allow,
        load(offsetof(seccomp_data, nr)),      unless(__NR_setsockopt),                  allow,
        load(offsetof(seccomp_data, args[1])), unless(SOL_SOCKET),                       allow,
        load(offsetof(seccomp_data, args[2])), unless(static_cast<uint32_t>(optname)),   allow,
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)},
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

namespace {

void ip(const std::string& args) {
    const std::string command = "ip " + args + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string NetnsPair::unavailable() {
    if (geteuid() != 0) return "network namespaces need root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) return "iproute2's ip is not installed";
    return "";
}

NetnsPair::NetnsPair()
    : a_("my_socket_" + std::to_string(getpid()) + "_a"), b_("my_socket_" + std::to_string(getpid()) + "_b") {
    try {
        ip("netns add " + a_);
        ip("netns add " + b_);
        // Both ends can be called veth0 because they lie in different namespaces. The second pair
        // lies wholly in a_, and side1 has to be up too, or kOtherDevice gets no carrier.
        ip("-n " + a_ + " link add veth0 type veth peer name veth0 netns " + b_);
        ip("-n " + a_ + " link add " + kOtherDevice + " type veth peer name side1");
        ip("-n " + a_ + " addr add 10.77.0.1/24 dev veth0");
        ip("-n " + b_ + " addr add 10.77.0.2/24 dev veth0");
        ip("-n " + a_ + " addr add 10.77.1.1/24 dev " + kOtherDevice);
        for (const std::string dev : {"lo", "veth0", kOtherDevice, "side1"}) ip("-n " + a_ + " link set " + dev + " up");
        for (const std::string dev : {"lo", "veth0"}) ip("-n " + b_ + " link set " + dev + " up");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so namespaces made
        // so far are removed here.
        remove();
        throw;
    }
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() const {
    // Deleting a namespace takes its interfaces with it.
    for (const std::string& name : {a_, b_}) {
        const int ignored = std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
        (void)ignored;
    }
}

uint32_t NetnsPair::a_addr() const { return htonl(0x0a4d0001); }
uint32_t NetnsPair::b_addr() const { return htonl(0x0a4d0002); }

void NetnsPair::enter(const std::string& name, const std::function<void()>& fn) const {
    // setns moves the calling thread alone, hence thread-self. A socket made in fn stays in that
    // namespace after the return.
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd there(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (home.get() < 0 || there.get() < 0 || setns(there.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter namespace " + name);
    fn();
    if (setns(home.get(), CLONE_NEWNET) != 0) std::abort();  // the rest of the suite would run in the wrong place
}

namespace {

uint32_t checksum(const char* data, size_t size) {
    uint32_t sum = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) sum = (sum ^ static_cast<uint8_t>(data[i])) * 16777619u;
    return sum;
}

}  // namespace

// Layout: bytes 0 to 3 hold seq, 4 to 7 the checksum of the rest XORed with seq, then a pattern
// that depends on seq and position. For seq 2, byte 8 is 2 * 31 + 8 = 70. The XOR lets stamp_of
// notice a damaged seq as well as a damaged body.
std::string stamped(uint32_t seq, size_t size) {
    if (size < 8) throw std::runtime_error("a stamped datagram needs 8 bytes");
    std::string d(size, '\0');
    memcpy(&d[0], &seq, 4);
    for (size_t i = 8; i < size; ++i) d[i] = static_cast<char>(seq * 31 + i);
    const uint32_t sum = checksum(d.data() + 8, size - 8) ^ seq;
    memcpy(&d[4], &sum, 4);
    return d;
}

std::optional<uint32_t> stamp_of(const std::string& d) {
    if (d.size() < 8) return std::nullopt;
    uint32_t seq = 0;
    uint32_t sum = 0;
    memcpy(&seq, d.data(), 4);
    memcpy(&sum, d.data() + 4, 4);
    if ((checksum(d.data() + 8, d.size() - 8) ^ seq) != sum) return std::nullopt;
    return seq;
}

// idle_ms starts anew for each datagram, so this ends after max datagrams or the first silence of
// that length.
std::vector<std::string> drain(int fd, size_t max, int idle_ms) {
    std::vector<std::string> got;
    while (got.size() < max) {
        std::optional<std::string> d = receive_datagram(fd, idle_ms);
        if (!d) break;
        got.push_back(std::move(*d));
    }
    return got;
}

void set_receive_buffer(int fd, int bytes) {
    // SO_RCVBUFFORCE may go above net.core.rmem_max but needs CAP_NET_ADMIN; without it the plain
    // option applies, which the kernel caps at that limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::set<uint32_t> stamps_received_once(const std::vector<std::string>& datagrams) {
    std::set<uint32_t> got;
    for (const std::string& d : datagrams) {
        const auto seq = stamp_of(d);
        EXPECT_TRUE(seq) << "a datagram arrived damaged";
        if (seq) {
            EXPECT_TRUE(got.insert(*seq).second) << "datagram " << *seq << " arrived twice";
        }
    }
    return got;
}

namespace {
// Does nothing, but must exist: SIGALRM's default action ends the process.
void on_alarm(int) {}
}  // namespace

InterruptAfter::InterruptAfter(long us) {
    // sa_flags stays 0, without SA_RESTART, so a blocked call returns EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, &previous_);
    // A zero interval makes it fire once. tv_usec must stay below 1000000, hence the split:
    // 1500000 becomes 1 s and 500000 us.
    itimerval once{{0, 0}, {us / 1000000, us % 1000000}};
    setitimer(ITIMER_REAL, &once, nullptr);
}

InterruptAfter::~InterruptAfter() {
    itimerval off{};
    // Timer first: an alarm after the old handler is back could end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
}

void in_threads(int threads, const std::function<void(int)>& fn) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(fn, i);
    for (std::thread& t : pool) t.join();
}

Process::Process(const std::vector<std::string>& argv, const std::string& input)
    : out_(temp_file()), err_(temp_file()) {
    // A file and not a pipe, so a program that never reads its input cannot block this write.
    Fd in = temp_file();
    if (write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the input");
    // The child shares this offset; left at the end, it would read end of file at once.
    lseek(in.get(), 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_.get(), STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No search of PATH, so argv[0] has to be a path, such as /usr/bin/git.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
    // Still set only if finish has not run; the program is then killed and reaped so that it does
    // not outlive this object.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Process::err_so_far() const { return read_all(err_.get()); }

bool Process::wait_for_err(const std::string& text, int timeout_ms) const {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // err_so_far reads from the start each time, so a text written in two parts is still
        // found.
        if (err_so_far().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

Finished Process::finish(int timeout_ms) {
    int status = 0;
    for (int waited = 0;; waited += 5) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (waited >= timeout_ms) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(5000);
    }
    // The process is reaped and its id may be reused, so the destructor must not signal it.
    pid_ = -1;
    return {exit_code_of(status), {read_all(out_.get()), read_all(err_.get())}};
}

Finished run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
    return Process(argv, input).finish(timeout_ms);
}

std::string path_of_length(const TempDir& dir, size_t length) {
    const std::string prefix = dir.path() + "/";
    if (length <= prefix.size()) throw std::runtime_error("temp dir path too long");
    // A TempDir prefix is 27 characters with its slash, so length 100 adds 73 times p.
    return prefix + std::string(length - prefix.size(), 'p');
}

namespace {

// One state for sendto and send together, so both draw on the same count of failures.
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
    // Checked after counting, so passed calls count too: with 3 failures the fourth call passes
    // and attempts is 4.
    if (faults.remaining == 0) return false;
    --faults.remaining;
    errno = faults.err;
    return true;
}

template <typename F>
F next_symbol(const char* name) {
    // RTLD_NEXT skips this executable and finds libc's function; a plain lookup would return the
    // definition below, which would then call itself without end.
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
    // Looked up before the fault is injected, so that dlsym cannot change the errno it sets.
    static const auto real = test::next_symbol<decltype(&sendto)>("sendto");
    if (test::inject_fault()) return -1;
    return real(fd, buf, len, flags, addr, addr_len);
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static const auto real = test::next_symbol<decltype(&send)>("send");
    if (test::inject_fault()) return -1;
    return real(fd, buf, len, flags);
}
