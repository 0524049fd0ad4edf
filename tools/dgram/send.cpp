// dgram send: each line of the input as one datagram, as soon as it is read,
// or a whole file as one.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dgram.h"
#include "my_socket.h"

namespace dgram {

namespace {

// The largest payload of an IPv4 UDP datagram: 64 KiB less the headers.
constexpr size_t kMaxUdpDatagram = 65507;

}  // namespace

// A private directory for a sender bound nowhere else, removed with it.
struct Sender::TempDir {
    TempDir() {
        char name[] = "/tmp/dgram.XXXXXX";
        if (mkdtemp(name) == nullptr) throw Failure("cannot make a temp directory: " + error_text(errno));
        path = name;
    }
    ~TempDir() { rmdir(path.c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

Sender::Sender(const SendOptions& o) : o_(o) {
    if (o.to.transport == Transport::udp)
        open_udp();
    else
        open_unix();
}

Sender::~Sender() {
    if (fd_ >= 0) close(fd_);
}

bool Sender::try_send(std::string_view d) {
    if (d.size() > max_) {
        errno = EMSGSIZE;
        return false;
    }
    if (o_.to.transport == Transport::unix_domain)
        return unix_socket_send(fd_, &dest_, d.data(), static_cast<int>(d.size())) >= 0;
    auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(d.data()));
    const int len = static_cast<int>(d.size());
    return (o_.connect ? output_udp_send_connect(fd_, data, len)
                       : output_udp_send(fd_, o_.to.addr, o_.to.port, data, len)) >= 0;
}

void Sender::send(std::string_view d) {
    if (d.size() > max_) throw too_large("the datagram", d.size());
    if (!try_send(d)) throw Failure("send to " + o_.to.text() + " failed: " + error_text(errno));
}

Failure Sender::too_large(const std::string& what, size_t size) const {
    return Failure(what + " is " + std::to_string(size) + " bytes, more than the largest datagram the socket takes (" +
                   std::to_string(max_) + " bytes)");
}

void Sender::open_udp() {
    max_ = kMaxUdpDatagram;
    if (!o_.connect) {
        fd_ = output_udp_init();
        if (fd_ < 0) throw Failure("cannot create a UDP socket: " + error_text(errno));
        return;
    }
    std::string dev = o_.dev.value_or("");
    fd_ = output_udp_init_connect(o_.to.addr, o_.to.port, o_.dev ? dev.data() : nullptr);
    if (fd_ < 0)
        throw Failure("cannot connect to " + o_.to.text() + (o_.dev ? " on " + *o_.dev : "") + ": " +
                      error_text(errno));
}

void Sender::open_unix() {
    std::string from;
    if (o_.from) {
        from = *o_.from;
        refuse_live_path(from, o_.force);
    } else {
        temp_ = std::make_unique<TempDir>();
        from = temp_->path + "/sender";
    }
    fd_ = init_unix_socket(from.c_str());
    if (fd_ < 0) throw Failure("cannot bind the sender at " + from);
    bound_ = std::make_unique<BoundFile>(from);
    dest_ = sockaddr_un{};
    dest_.sun_family = AF_UNIX;
    memcpy(dest_.sun_path, o_.to.path.data(), o_.to.path.size());
    // Linux refuses a Unix-domain datagram larger than the send buffer less
    // 32 bytes; the buffer read back is what the kernel granted.
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    max_ = sndbuf > 32 ? static_cast<size_t>(sndbuf) - 32 : 0;
}

namespace {

// Reads descriptor in at most `limit` bytes of it; true when it was all.
bool read_up_to(int in, size_t limit, std::string* out, const std::string& name) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("reading " + name + " failed: " + error_text(errno));
        if (n == 0) return true;
        out->append(chunk, static_cast<size_t>(n));
        if (out->size() > limit) return false;
    }
}

// The hex of a datagram may hold up to three characters a byte with blanks.
size_t input_limit(const SendOptions& o, size_t max) { return o.hex ? 3 * max + 2 : max; }

std::string decoded(const SendOptions& o, std::string data, const std::string& what) {
    if (!o.hex) return data;
    std::optional<std::string> bytes = unhex(data);
    if (!bytes) throw Failure(what + " is not hex");
    return *bytes;
}

void send_file(const SendOptions& o, Sender& sender) {
    const bool standard_input = *o.file == "-";
    const std::string name = standard_input ? "standard input" : *o.file;
    const int in = standard_input ? STDIN_FILENO : open(o.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Failure("cannot open " + name + ": " + error_text(errno));
    struct Closer {
        int fd;
        bool mine;
        ~Closer() {
            if (mine) close(fd);
        }
    } closer{in, !standard_input};
    const size_t limit = input_limit(o, sender.max_datagram());
    struct stat st {};
    // A regular file says its size before a byte of it is read.
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > limit && !o.hex)
        throw sender.too_large(name, static_cast<size_t>(st.st_size));
    std::string data;
    if (!read_up_to(in, limit, &data, name))
        throw Failure(name + " is longer than the largest datagram (" + std::to_string(sender.max_datagram()) +
                      " bytes)");
    const std::string datagram = decoded(o, std::move(data), name);
    if (!datagram.empty()) sender.send(datagram);
}

// Each line leaves as soon as its line end is read. A stop request ends the
// run between lines: a line still being read is never sent in part.
void send_lines(const SendOptions& o, Sender& sender, const Signals& signals) {
    const size_t limit = input_limit(o, sender.max_datagram());
    std::string pending;
    long line_number = 0;
    auto send_line = [&](std::string line) {
        ++line_number;
        if (line.empty()) return;  // no empty datagram is sent
        if (line.size() > limit) throw sender.too_large("line " + std::to_string(line_number), line.size());
        sender.send(decoded(o, std::move(line), "line " + std::to_string(line_number)));
    };
    char chunk[65536];
    for (;;) {
        const int got = signals.wait(STDIN_FILENO, -1);
        if (got == SIGUSR1) continue;
        if (got > 0) return;
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw Failure("reading standard input failed: " + error_text(errno));
        if (n == 0) break;
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (chunk[i] != '\n') continue;
            pending.append(chunk + start, i - start);
            send_line(std::move(pending));
            pending.clear();
            start = i + 1;
        }
        pending.append(chunk + start, static_cast<size_t>(n) - start);
        // Memory stays bounded by one datagram, however long a line runs.
        if (pending.size() > limit)
            throw Failure("line " + std::to_string(line_number + 1) + " is longer than the largest datagram (" +
                          std::to_string(sender.max_datagram()) + " bytes)");
    }
    if (!pending.empty()) send_line(std::move(pending));
}

}  // namespace

int send(const SendOptions& o, const Signals& signals) {
    Sender sender(o);
    if (o.file)
        send_file(o, sender);
    else
        send_lines(o, sender, signals);
    return static_cast<int>(Status::ok);
}

}  // namespace dgram
