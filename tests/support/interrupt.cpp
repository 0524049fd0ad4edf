/*
 * Arms a one-shot real-time timer and restores the earlier SIGALRM handler afterwards.
 */
#include "support/interrupt.h"

#include <sys/time.h>

namespace test {

namespace {
void on_alarm(int) {}
}  // namespace

InterruptAfter::InterruptAfter(long us) {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, &previous_);
    // 1500000 us becomes 1 s and 500000 us; the zero interval prevents a repeat.
    itimerval once{{0, 0}, {us / 1000000, us % 1000000}};
    setitimer(ITIMER_REAL, &once, nullptr);
}

InterruptAfter::~InterruptAfter() {
    itimerval off{};
    // Disarmed first, so that no late alarm meets the restored handler.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
}

}  // namespace test
