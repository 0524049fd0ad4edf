// Faults the kernel does not produce on demand: a signal in the middle of a
// blocked call, a refused socket option, a failed datagram send.
#pragma once

#include <signal.h>

namespace test {

// While it lives, a SIGALRM fires once after `us` microseconds, with a handler
// installed without SA_RESTART, so that a blocked call returns EINTR.
class InterruptAfter {
public:
    explicit InterruptAfter(long us);
    ~InterruptAfter();
    InterruptAfter(const InterruptAfter&) = delete;
    InterruptAfter& operator=(const InterruptAfter&) = delete;

private:
    struct sigaction previous_ {};
};

// From now on, in this process, setsockopt(SOL_SOCKET, optname) fails with
// err (a seccomp filter; for forked children). False if it cannot be set.
bool refuse_socket_option(int optname, int err);

// While armed, the next `count` calls to sendto or send in this process fail
// with `err` without reaching the kernel; later calls pass. Defined with the
// interposers in interpose_sendto_and_send.cpp.
class SendFaults {
public:
    SendFaults(int count, int err);
    ~SendFaults();
    SendFaults(const SendFaults&) = delete;
    SendFaults& operator=(const SendFaults&) = delete;
    int attempts() const;  // calls seen while armed, failed or passed
};

}  // namespace test
