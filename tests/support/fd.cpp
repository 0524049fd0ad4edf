#include "support/fd.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test {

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

Fd anonymous_file() {
    char name[] = "/tmp/my_socket_out.XXXXXX";
    Fd fd(mkstemp(name));
    if (fd.get() < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

DescriptorLimit::DescriptorLimit(rlim_t needed) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(std::max(needed, saved_.rlim_cur), saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &raised);
    enough_ = raised.rlim_cur >= needed;
}

DescriptorLimit::~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace test
