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
#include "support/cases.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"
#include "support/traffic.h"

namespace {

using test::Call;
using test::capture;
using test::fails_with;
using test::file_type;
using test::FileType;
using test::Output;
using test::record;

const std::string kTooLong = "Unix-domain socket file name too long.\n";
const std::string kBind = "Bind Unix-domain socket error:";

// Both set-ups run the same path binding; the tests of it run on each.
struct SetUp : test::Case {
    int (*open)(const char*);
};
const SetUp kSetUps[] = {{{"sender"}, init_unix_socket}, {{"receiver"}, init_recv_unix_socket}};

class UnixBinding : public test::SocketTest, public ::testing::WithParamInterface<SetUp> {
protected:
    Call open(const std::string& path) { return open(path.c_str()); }
    Call open(const char* path) {
        return record([&] { return GetParam().open(path); });
    }
    test::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothSetUps, UnixBinding, ::testing::ValuesIn(kSetUps), test::CaseName());

TEST_P(UnixBinding, BindsASocketFileAtThePath) {
    const std::string path = dir.file("bound");
    const Call r = open(path);
    test::Fd fd(r.result);
    ASSERT_GE(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(file_type(path), FileType::socket);
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    EXPECT_EQ(test::receive_datagram(fd.get()), "ping");
}

TEST_P(UnixBinding, AcceptsAPathOfTheLongestLength) {
    const std::string longest = test::path_of_length(dir, my_socket::max_path_length);
    const Call r = open(longest);
    test::Fd fd(r.result);
    EXPECT_GE(r.result, 0);
    EXPECT_EQ(file_type(longest), FileType::socket);
}

// Paths over the limit: one more character, the most sun_path could hold
// with its zero, and far more.
class UnixBindingTooLong : public test::SocketTest, public ::testing::WithParamInterface<std::tuple<SetUp, size_t>> {
protected:
    test::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothSetUps, UnixBindingTooLong,
                         ::testing::Combine(::testing::ValuesIn(kSetUps),
                                            ::testing::Values(my_socket::max_path_length + 1, 107, 4096)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Characters";
                         });

TEST_P(UnixBindingTooLong, PrintsTheTooLongLineAndCreatesNoFile) {
    const std::string path = test::path_of_length(dir, std::get<1>(GetParam()));
    const Call r = record([&] { return std::get<0>(GetParam()).open(path.c_str()); });
    EXPECT_TRUE(fails_with(r, ENAMETOOLONG));
    EXPECT_EQ(r.out, kTooLong);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "no file created";
}

TEST_P(UnixBinding, ReplacesAStaleSocketFile) {
    const std::string path = dir.file("stale");
    test::bound_unix_socket(path);  // closed at once: its file stays behind
    ASSERT_EQ(file_type(path), FileType::socket);
    const Call r = open(path);
    test::Fd fd(r.result);
    ASSERT_GE(r.result, 0);
    EXPECT_EQ(r.out, "");
}

// What is at the path when it is not a socket file: it stays as it is.
class UnixBindingOccupied : public test::SocketTest, public ::testing::WithParamInterface<std::tuple<SetUp, FileType>> {
protected:
    test::TempDir dir;
};

const char* name_of(FileType type) {
    switch (type) {
        case FileType::regular: return "RegularFile";
        case FileType::directory: return "Directory";
        case FileType::symlink: return "SymbolicLink";
        default: return "Other";
    }
}

INSTANTIATE_TEST_SUITE_P(BothSetUps, UnixBindingOccupied,
                         ::testing::Combine(::testing::ValuesIn(kSetUps),
                                            ::testing::Values(FileType::regular, FileType::directory,
                                                              FileType::symlink)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
                         });

TEST_P(UnixBindingOccupied, LeavesAnythingButASocketFileAndFailsTheBind) {
    const FileType type = std::get<1>(GetParam());
    const std::string path = dir.file("occupied");
    const std::string target = dir.file("target");
    test::write_file(target, "precious");
    if (type == FileType::regular) test::write_file(path, "user data");
    if (type == FileType::directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    if (type == FileType::symlink) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    const Call r = record([&] { return std::get<0>(GetParam()).open(path.c_str()); });
    EXPECT_TRUE(fails_with(r, EADDRINUSE));
    EXPECT_EQ(r.out, kBind + "Address already in use\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_type(path), type);
    if (type == FileType::regular) {
        EXPECT_EQ(test::read_file(path), "user data");
    }
    EXPECT_EQ(test::read_file(target), "precious");
}

TEST_P(UnixBinding, PathInAMissingDirectoryFailsTheBind) {
    const Call r = open(dir.file("missing/socket"));
    EXPECT_TRUE(fails_with(r, ENOENT));
    EXPECT_EQ(r.out, kBind + "No such file or directory\n");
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
    const Call r = open(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fails_with(r, EINVAL));
    EXPECT_EQ(r.out + r.err, "");
}

TEST_P(UnixBinding, SecondSetUpOnOnePathTakesItsDatagrams) {
    const std::string path = dir.file("shared");
    const Call first = open(path);
    const Call second = open(path);
    test::Fd a(first.result);
    test::Fd b(second.result);
    ASSERT_GE(first.result, 0);
    ASSERT_GE(second.result, 0);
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
    EXPECT_EQ(timeout.tv_usec, my_socket::unix_send_timeout_us);
    // The kernel grants twice the request, capped at twice wmem_max.
    const long wmem_max = std::stol(test::read_file("/proc/sys/net/core/wmem_max"));
    int sndbuf = 0;
    len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    EXPECT_EQ(sndbuf, 2 * std::min(long{my_socket::unix_send_buffer_size}, wmem_max));
}

TEST_F(UnixSend, DeliversEachDatagramWholeAndInOrder) {
    const std::string payloads[] = {"first", std::string("with\0zero", 9), std::string(8192, '\xab'), "last"};
    for (const std::string& p : payloads) {
        Output out = capture([&] {
            EXPECT_EQ(unix_socket_send(sender.get(), &to, p.data(), static_cast<int>(p.size())),
                      static_cast<int>(p.size()));
        });
        EXPECT_EQ(out.out + out.err, "");
    }
    for (const std::string& p : payloads) EXPECT_EQ(test::receive_datagram(receiver.get()), p);
}

class UnixSendLength : public UnixSend, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(ZeroOrNegative, UnixSendLength, ::testing::Values(0, -1, INT_MIN));

TEST_P(UnixSendLength, SendsNothingAndReturnsZero) {
    const Call call = record([&] { return unix_socket_send(sender.get(), &to, "x", GetParam()); });
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_FALSE(test::receive_datagram(receiver.get(), 50));
}

struct Unreachable : test::Case {
    std::string path;  // inside the fixture's directory; a leading zero byte: abstract
    int err;
};

class UnixSendUnreachable : public UnixSend, public ::testing::WithParamInterface<Unreachable> {};

INSTANTIATE_TEST_SUITE_P(Cases, UnixSendUnreachable,
                         ::testing::Values(Unreachable{{"NoSocketAtThePath"}, "nobody", ENOENT},
                                           Unreachable{{"NotASocket"}, "plain", ECONNREFUSED},
                                           Unreachable{{"AbstractName"}, std::string("\0name", 5), EINVAL}),
                         test::CaseName());

TEST_P(UnixSendUnreachable, FailsAtOnceAndSilently) {
    test::write_file(dir.file("plain"), "");
    const std::string& name = GetParam().path;
    sockaddr_un dest = test::unix_address(name[0] == '\0' ? name : dir.file(name));
    const Call call = record([&] { return unix_socket_send(sender.get(), &dest, "data", 4); });
    EXPECT_TRUE(fails_with(call, GetParam().err));
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UnixSend, NullDestinationFailsWithEinval) {
    const Call call = record([&] { return unix_socket_send(sender.get(), nullptr, "data", 4); });
    EXPECT_TRUE(fails_with(call, EINVAL));
    EXPECT_EQ(call.out + call.err, "");
}

// A UDP socket on 127.1.1.1 whose port has no zero byte, so that an
// address record naming it holds no zero byte either.
test::Fd peer_without_zero_bytes(uint16_t* port) {
    for (int tries = 0; tries < 16; ++tries) {
        test::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in at = dgram::inet_address(htonl(0x7f010101), 0);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
        *port = test::local_port(fd.get());
        if ((*port & 0xff) != 0 && (*port >> 8) != 0) return fd;
    }
    return test::Fd();
}

TEST_F(UnixSend, RecordOfAnotherFamilySendsNothingAnywhere) {
    // An IPv4 socket passed by mistake, with a record whose bytes read as an
    // IPv4 address name a loopback peer: family, port, 127.1.1.1, and eight
    // non-zero bytes where sin_zero would be. Measured as a path, that is
    // 14 characters, so the kernel would get all 16 bytes it needs.
    uint16_t port = 0;
    test::Fd peer = peer_without_zero_bytes(&port);
    ASSERT_GE(peer.get(), 0);
    test::Fd inet(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_un dest{};
    dest.sun_family = AF_INET;
    const uint32_t addr = htonl(0x7f010101);
    memcpy(dest.sun_path, &port, 2);
    memcpy(dest.sun_path + 2, &addr, 4);
    memset(dest.sun_path + 6, 'x', 8);
    const Call call = record([&] { return unix_socket_send(inet.get(), &dest, "astray", 6); });
    EXPECT_TRUE(fails_with(call, EINVAL));
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_FALSE(test::receive_datagram(peer.get(), 200)) << "the datagram reached the loopback peer";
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
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        const Call call = record([&] { return unix_socket_send(sender.get(), &to, "more", 4); });
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(fails_with(call, EAGAIN));
        EXPECT_EQ(call.out + call.err, "");
        EXPECT_GE(waited, std::chrono::milliseconds(80));
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
    // Every datagram reported as sent is there, once, in order; nothing else.
    for (int i = 0; i < sent; ++i) EXPECT_EQ(test::receive_datagram(receiver.get(), 1000), std::to_string(i));
    EXPECT_FALSE(test::receive_datagram(receiver.get(), 50));
}

}  // namespace

namespace {

// Sends `each` stamped datagrams from each of `threads` threads on one
// descriptor; returns the sequence numbers whose send reported the length.
std::set<uint32_t> send_concurrently(int fd, sockaddr_un* to, int threads, int each,
                                     std::chrono::milliseconds* longest) {
    std::mutex lock;
    std::set<uint32_t> sent;
    test::in_threads(threads, [&](int t) {
        for (int i = 0; i < each; ++i) {
            const auto seq = static_cast<uint32_t>(t * each + i);
            const std::string d = test::stamped(seq, 64 + static_cast<size_t>(i % 50) * 40);
            const auto start = std::chrono::steady_clock::now();
            const int result = unix_socket_send(fd, to, d.data(), static_cast<int>(d.size()));
            const int err = errno;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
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
    std::thread reader([&] { got = test::drain(receiver.get(), size_t{kThreads} * kEach, 2000); });
    std::chrono::milliseconds longest{0};
    const std::set<uint32_t> sent = send_concurrently(sender.get(), &to, kThreads, kEach, &longest);
    reader.join();
    EXPECT_EQ(test::stamps_received_once(got), sent);
    EXPECT_GT(sent.size(), size_t{kThreads} * kEach / 2);
}

TEST_F(UnixSend, ConcurrentSendsToAStalledReceiverFailWithinTheWaitAndLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    std::chrono::milliseconds longest{0};
    const std::set<uint32_t> sent = send_concurrently(sender.get(), &to, kThreads, kEach, &longest);
    EXPECT_LT(sent.size(), size_t{kThreads} * kEach) << "the queue should have filled";
    EXPECT_LT(longest, std::chrono::milliseconds(1000)) << "a send waited past its bound";
    EXPECT_EQ(test::stamps_received_once(test::drain(receiver.get(), size_t{kThreads} * kEach, 200)), sent);
}

}  // namespace
