// Faults the kernel does not produce on demand, for the tests of this binary
// alone: a refused socket option, and a datagram send that fails with a
// code of the test's choosing.
#pragma once

namespace test {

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
