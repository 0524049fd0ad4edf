// A signal in the middle of a blocked call, which the kernel then ends with
// EINTR.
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

}  // namespace test
