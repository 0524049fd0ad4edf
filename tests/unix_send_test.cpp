// Unix-domain sender: init_unix_socket and unix_socket_send, and the path
// binding that the receiver's set-up shares with it.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "my_socket.h"
#include "support.h"

namespace {

using test::capture;
using test::FileType;
using test::file_type;
using test::Output;

const std::string kTooLong = "Unix-domain socket file name too long.\n";
const std::string kBind = "Bind Unix-domain socket error:";

// Both set-ups run the same path binding; the tests of it run on each.
struct SetUp {
    const char* name;
    int (*open)(const char*);
};
void PrintTo(const SetUp& s, std::ostream* os) { *os << s.name; }
const SetUp kSetUps[] = {{"sender", init_unix_socket}, {"receiver", init_recv_unix_socket}};

class UnixBinding : public test::SocketTest, public ::testing::WithParamInterface<SetUp> {
protected:
    struct Result {
        int fd;
        int err;
        Output output;
    };
    Result open(const std::string& path) { return open(path.c_str()); }
    Result open(const char* path) {
        Result r{-1, 0, {}};
        r.output = capture([&] {
            r.fd = GetParam().open(path);
            r.err = errno;
        });
        return r;
    }
    test::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothSetUps, UnixBinding, ::testing::ValuesIn(kSetUps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UnixBinding, BindsASocketFileAtThePath) {
    const std::string path = dir.file("bound");
    Result r = open(path);
    test::Fd fd(r.fd);
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(r.output.out + r.output.err, "");
    EXPECT_EQ(file_type(path), FileType::socket);
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    EXPECT_EQ(test::receive_datagram(fd.get()), "ping");
}

TEST_P(UnixBinding, AcceptsAHundredCharactersAndRefusesMore) {
    const std::string longest = test::path_of_length(dir, 100);
    Result ok = open(longest);
    test::Fd fd(ok.fd);
    EXPECT_GE(ok.fd, 0);
    EXPECT_EQ(file_type(longest), FileType::socket);

    for (size_t length : {size_t{101}, size_t{107}, size_t{4096}}) {
        const std::string path = dir.path() + "/" + std::string(length - dir.path().size() - 1, 'q');
        Result r = open(path);
        EXPECT_EQ(r.fd, -1) << length;
        EXPECT_EQ(r.err, ENAMETOOLONG) << length;
        EXPECT_EQ(r.output.out, kTooLong) << length;
        EXPECT_EQ(r.output.err, "");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{longest.substr(dir.path().size() + 1)}) << "no file created";
}

TEST_P(UnixBinding, ReplacesAStaleSocketFile) {
    const std::string path = dir.file("stale");
    test::bound_unix_socket(path);  // closed at once: its file stays behind
    ASSERT_EQ(file_type(path), FileType::socket);
    Result r = open(path);
    test::Fd fd(r.fd);
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(r.output.out, "");
}

TEST_P(UnixBinding, LeavesAnythingButASocketFileAndFailsTheBind) {
    const std::string target = dir.file("target");
    test::write_file(target, "precious");
    struct Case {
        const char* name;
        FileType type;
    } cases[] = {{"regular", FileType::regular}, {"directory", FileType::directory}, {"link", FileType::symlink}};
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    test::write_file(dir.file("regular"), "user data");
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        Result r = open(path);
        EXPECT_EQ(r.fd, -1) << c.name;
        EXPECT_EQ(r.output.out, kBind + "Address already in use\n") << c.name;
        EXPECT_EQ(r.output.err, "");
        EXPECT_EQ(file_type(path), c.type) << c.name;
    }
    EXPECT_EQ(test::read_file(dir.file("regular")), "user data");
    EXPECT_EQ(test::read_file(target), "precious");
}

TEST_P(UnixBinding, PathInAMissingDirectoryFailsTheBind) {
    Result r = open(dir.file("missing/socket"));
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_EQ(r.output.out, kBind + "No such file or directory\n");
}

TEST_P(UnixBinding, RefusedSocketPrintsTheGetLine) {
    const std::string path = dir.file("never");
    auto open_fn = GetParam().open;
    test::Finished child = test::in_child([&] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        return open_fn(path.c_str()) == -1 && errno == EMFILE ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.out, "Get Unix-domain socket error:Too many open files\n");
    EXPECT_EQ(child.output.err, "");
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_P(UnixBinding, NullPathFailsWithEinvalAndTouchesNothing) {
    Result r = open(static_cast<const char*>(nullptr));
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.output.out + r.output.err, "");
}

TEST_P(UnixBinding, SecondSetUpOnOnePathTakesItsDatagrams) {
    const std::string path = dir.file("shared");
    Result first = open(path);
    Result second = open(path);
    test::Fd a(first.fd);
    test::Fd b(second.fd);
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "later"));
    EXPECT_EQ(test::receive_datagram(b.get()), "later");
    EXPECT_FALSE(test::receive_datagram(a.get(), 50));
}

class UnixSend : public test::SocketTest {
protected:
    test::TempDir dir;
    std::string sender_path = dir.file("sender");
    std::string receiver_path = dir.file("receiver");
    test::Fd receiver = test::bound_unix_socket(receiver_path);
    sockaddr_un to = test::unix_address(receiver_path);
    test::Fd sender{init_unix_socket(sender_path.c_str())};
};

TEST_F(UnixSend, SetsTheBoundedWaitAndTheLargeBuffer) {
    timeval timeout{};
    socklen_t len = sizeof timeout;
    ASSERT_EQ(getsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &len), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 100000);
    // The kernel grants twice the request, capped at twice wmem_max.
    const long wmem_max = std::stol(test::read_file("/proc/sys/net/core/wmem_max"));
    int sndbuf = 0;
    len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    EXPECT_EQ(sndbuf, 2 * std::min(4194304L, wmem_max));
}

TEST_F(UnixSend, DeliversEachDatagramWholeAndInOrder) {
    const std::string payloads[] = {"first", std::string("with\0zero", 9), std::string(8192, '\xab'), "last"};
    for (const std::string& p : payloads) {
        Output out = capture([&] {
            EXPECT_EQ(unix_socket_send(sender.get(), &to, p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
        });
        EXPECT_EQ(out.out + out.err, "");
    }
    for (const std::string& p : payloads) EXPECT_EQ(test::receive_datagram(receiver.get()), p);
}

TEST_F(UnixSend, ZeroOrNegativeLengthSendsNothing) {
    for (int datalen : {0, -1, INT_MIN}) EXPECT_EQ(unix_socket_send(sender.get(), &to, "x", datalen), 0);
    EXPECT_FALSE(test::receive_datagram(receiver.get(), 50));
}

TEST_F(UnixSend, UnreachableDestinationsFailAtOnceAndSilently) {
    test::write_file(dir.file("plain"), "");
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    memcpy(abstract.sun_path + 1, "name", 4);  // a leading zero byte: the abstract namespace
    struct Case {
        const char* what;
        sockaddr_un dest;
        int err;
    } cases[] = {
        {"no socket at the path", test::unix_address(dir.file("nobody")), ENOENT},
        {"not a socket", test::unix_address(dir.file("plain")), ECONNREFUSED},
        {"abstract name", abstract, EINVAL},
    };
    for (Case& c : cases) {
        int result = 0;
        int err = 0;
        Output out = capture([&] {
            result = unix_socket_send(sender.get(), &c.dest, "data", 4);
            err = errno;
        });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(out.out + out.err, "") << c.what;
    }
}

TEST_F(UnixSend, NullDestinationFailsWithEinval) {
    EXPECT_EQ(unix_socket_send(sender.get(), nullptr, "data", 4), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(UnixSend, UnterminatedDestinationIsNotReadPastItsEnd) {
    // The record ends where an inaccessible page begins, so a read past it
    // would fault.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
    auto* dest = reinterpret_cast<sockaddr_un*>(static_cast<char*>(mem) + page - sizeof(sockaddr_un));
    dest->sun_family = AF_UNIX;
    memset(dest->sun_path, 'n', sizeof dest->sun_path);
    EXPECT_EQ(unix_socket_send(sender.get(), dest, "data", 4), -1);
    EXPECT_EQ(errno, ENOENT);  // the 108 'n's name no file
    munmap(mem, 2 * page);
}

TEST_F(UnixSend, FullReceiverCostsEachSendAboutTheBoundedWait) {
    // The receiver never reads: its queue fills, then every send waits out
    // the 100 ms time-out and fails with EAGAIN.
    int sent = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string seq = std::to_string(sent);
        if (unix_socket_send(sender.get(), &to, seq.data(), static_cast<int>(seq.size())) == -1) break;
        ++sent;
    }
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 10000) << "the queue never filled";
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        int result = 0;
        Output out = capture([&] { result = unix_socket_send(sender.get(), &to, "more", 4); });
        const int err = errno;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, EAGAIN);
        EXPECT_EQ(out.out + out.err, "");
        EXPECT_GE(waited, std::chrono::milliseconds(80));
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
    // Every datagram reported as sent is there, once, in order; nothing else.
    for (int i = 0; i < sent; ++i) EXPECT_EQ(test::receive_datagram(receiver.get(), 1000), std::to_string(i));
    EXPECT_FALSE(test::receive_datagram(receiver.get(), 50));
}

TEST_F(UnixSend, RefusedOptionPrintsTheSetLineAndLeavesThePathAlone) {
    const std::string path = dir.file("stale");
    test::bound_unix_socket(path);
    for (int option : {SO_SNDTIMEO, SO_SNDBUF}) {
        test::Finished child = test::in_child([&] {
            if (!test::refuse_socket_option(option, ENOPROTOOPT)) return 2;
            const std::set<int> before = test::open_descriptors();
            const int fd = init_unix_socket(path.c_str());
            const int err = errno;
            if (fd != -1) return 3;
            if (test::open_descriptors() != before) return 4;
            return err == ENOPROTOOPT ? 0 : 5;
        });
        EXPECT_EQ(child.exit_code, 0) << option;
        EXPECT_EQ(child.output.out, "Set Unix-domain socket error:Protocol not available\n") << option;
        EXPECT_EQ(child.output.err, "");
        EXPECT_EQ(file_type(path), FileType::socket) << "the stale file was removed";
    }
}

}  // namespace

namespace {

// Sends `each` stamped datagrams from each of `threads` threads on one
// descriptor; returns the sequence numbers whose send reported the length.
std::set<uint32_t> send_concurrently(int fd, sockaddr_un* to, int threads, int each, std::chrono::milliseconds* longest) {
    std::mutex lock;
    std::set<uint32_t> sent;
    test::in_threads(threads, [&](int t) {
        for (int i = 0; i < each; ++i) {
            const auto seq = static_cast<uint32_t>(t * each + i);
            const std::string d = test::stamped(seq, 64 + static_cast<size_t>(i % 50) * 40);
            const auto start = std::chrono::steady_clock::now();
            const int result = unix_socket_send(fd, to, d.data(), static_cast<int>(d.size()));
            const int err = errno;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::lock_guard<std::mutex> guard(lock);
            *longest = std::max(*longest, took);
            if (result == static_cast<int>(d.size()))
                sent.insert(seq);
            else
                EXPECT_EQ(err, EAGAIN) << "only the bounded wait may fail a send here";
        }
    });
    return sent;
}

TEST_F(UnixSend, ConcurrentSendsToADrainingReceiverArriveExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::string> got;
    std::thread reader([&] { got = test::drain(receiver.get(), kThreads * kEach, 2000); });
    std::chrono::milliseconds longest{0};
    const std::set<uint32_t> sent = send_concurrently(sender.get(), &to, kThreads, kEach, &longest);
    reader.join();
    EXPECT_EQ(test::stamps_received_once(got), sent);
    EXPECT_GT(sent.size(), size_t{kThreads * kEach / 2});
}

TEST_F(UnixSend, ConcurrentSendsToAStalledReceiverFailWithinTheWaitAndLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    std::chrono::milliseconds longest{0};
    const std::set<uint32_t> sent = send_concurrently(sender.get(), &to, kThreads, kEach, &longest);
    EXPECT_LT(sent.size(), size_t{kThreads * kEach}) << "the queue should have filled";
    EXPECT_LT(longest, std::chrono::milliseconds(1000)) << "a send waited past its bound";
    EXPECT_EQ(test::stamps_received_once(test::drain(receiver.get(), kThreads * kEach, 200)), sent);
}

}  // namespace
