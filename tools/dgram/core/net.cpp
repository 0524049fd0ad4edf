#include "dgram/core/net.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dgram/core/fd.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

bool is_local_address(uint32_t addr) {
    // A multicast group binds too, but what is sent to one is not delivered
    // back to a socket that has not joined it.
    if (IN_MULTICAST(ntohl(addr))) return false;
    const Fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = inet_address(addr, 0);
    return probe.get() >= 0 && bind(probe.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) throw Failure(path + ": longer than a Unix-domain socket address holds");
    memcpy(un.sun_path, path.data(), path.size());
    return un;
}

socklen_t unix_address_length(const std::string& path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

int unix_socket_with_credentials(const std::string& path) {
    if (path.size() > my_socket::max_path_length) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const timeval send_timeout{0, my_socket::unix_send_timeout_us};
    const int send_buffer = my_socket::unix_send_buffer_size;
    if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
        return -1;
    const sockaddr_un at = unix_address(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), unix_address_length(path)) != 0) return -1;
    return fd.release();
}

TempDir::TempDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw Failure("cannot make a temp directory: " + error_text(errno));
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

TempDir::~TempDir() { rmdir(path_.c_str()); }

}  // namespace dgram
