// Connected UDP sender, under send failures that the kernel does not give on
// demand: which codes output_udp_send_connect offers the datagram again for,
// and the one loss line for the others.
#include <cerrno>
#include <string>

#include "faults/faults.h"
#include "my_socket.h"
#include "support/cases.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"

namespace {

using test::bytes;
using test::Call;
using test::loopback;
using test::record;

// Each expected loss line starts with this; the system's error text and a newline follow.
const std::string kLoss = "udpout_send_connect: loss data ";

// One case: the first `failures` sends fail with err. With EINTR and 3 failures the fourth send
// passes, so attempts is 4 and result is the payload's 4 bytes; ENOBUFS must end after 1 attempt
// with -1.
struct Retry : test::Case {
    int err;
    int failures;
    int result;
    int attempts;
    std::string line;
};

class UdpConnectRetry : public test::SocketTest, public ::testing::WithParamInterface<Retry> {
protected:
    test::UdpPeer peer;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpConnectRetry,
    ::testing::Values(Retry{{"Eintr"}, EINTR, 3, 4, 4, ""}, Retry{{"Eagain"}, EAGAIN, 3, 4, 4, ""},
                      Retry{{"EnobufsNot"}, ENOBUFS, 1, -1, 1, kLoss + "No buffer space available\n"},
                      Retry{{"EmsgsizeNot"}, EMSGSIZE, 1, -1, 1, kLoss + "Message too long\n"}),
    test::CaseName());

TEST_P(UdpConnectRetry, RetriesOnlyOnEintrAndEagainAndReportsOtherErrorsOnce) {
    const Retry& c = GetParam();
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    auto payload = bytes("data");
    int attempts = 0;
    const Call call = record([&] {
        // Lives inside the lambda, so sends are normal again before the peer is checked.
        test::SendFaults faults(c.failures, c.err);
        const int result = output_udp_send_connect(fd.get(), payload.data(), 4);
        // Read before the destructor clears the count.
        attempts = faults.attempts();
        return result;
    });
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(call.out, c.line);
    EXPECT_EQ(call.err, "");
    if (c.result == -1) {
        EXPECT_EQ(call.error, c.err) << "errno survives the printed line";
    } else {
        EXPECT_TRUE(peer.receive());
    }
    // After a success the first datagram is already taken above, so this would see a second one;
    // after a failure it would see any.
    EXPECT_FALSE(peer.receive(50)) << "at most one datagram leaves";
}

}  // namespace
