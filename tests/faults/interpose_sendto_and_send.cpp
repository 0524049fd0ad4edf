// This file changes the whole fault-test binary: it defines sendto and send, which
// every caller in the process, the library included, reaches before libc's.
// Unarmed they pass straight through to libc; armed by SendFaults they fail
// a given number of calls with a code the kernel does not produce on demand
// for a datagram (EINTR, EAGAIN).
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include "faults/faults.h"

namespace test {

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

}  // namespace

SendFaults::SendFaults(int count, int err) { faults = {true, count, err, 0}; }
SendFaults::~SendFaults() { faults = {}; }
int SendFaults::attempts() const { return faults.attempts; }

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace test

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
