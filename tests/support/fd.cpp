/*
 * Lets tests see and bound the descriptors a process holds, and collect output without leaving
 * files behind. Output goes into an unlinked temporary file and comes back through read_all, which
 * leaves the writer's offset alone. A stalled pipe and a raised descriptor limit live as long as
 * the objects that hold them.
 */
#include "support/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace test {

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    // The listing needs a descriptor of its own, which would otherwise appear in the set.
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
    // The text's size is also the next offset: after a full first chunk, pread continues at 4096.
    for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

StalledReader::StalledReader() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    reader_ = Fd(ends[0]);
    writer_ = Fd(ends[1]);
}

long StalledReader::lines_taken() const {
    // Without this, read would block on the emptied pipe while a writing end is still open.
    fcntl(reader_.get(), F_SETFL, O_NONBLOCK);  // the test's own end
    long lines = 0;
    std::array<char, 65536> chunk{};
    ssize_t n = 0;
    while ((n = read(reader_.get(), chunk.data(), chunk.size())) > 0)
        lines += std::count(chunk.begin(), chunk.begin() + n, '\n');
    return lines;
}

DescriptorLimit::DescriptorLimit(rlim_t needed) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    // With needed 5000, a soft limit of 1024 and a hard one of 4096, this gives 4096, and enough_
    // stays false.
    raised.rlim_cur = std::min(std::max(needed, saved_.rlim_cur), saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &raised);
    enough_ = raised.rlim_cur >= needed;
}

DescriptorLimit::~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace test
