// Unconnected UDP sender, under send failures that the kernel does not give
// on demand: which codes output_udp_send offers the datagram again for.
#include <cerrno>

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

// A success returns the payload's 5 bytes, and no printed line is expected. 1000 failures in a row
// give 1001 attempts, which shows that no retry limit lies below that number.
struct Retry : test::Case {
    int err;
    int failures;
    int result;
    int attempts;
};

class UdpSendRetry : public test::SocketTest, public ::testing::WithParamInterface<Retry> {
protected:
    test::UdpPeer peer;
    test::Fd sender{output_udp_init()};
};

INSTANTIATE_TEST_SUITE_P(Cases, UdpSendRetry,
                         ::testing::Values(Retry{{"Eintr"}, EINTR, 3, 5, 4}, Retry{{"Eagain"}, EAGAIN, 3, 5, 4},
                                           Retry{{"EagainWithoutLimit"}, EAGAIN, 1000, 5, 1001},
                                           Retry{{"EnobufsNot"}, ENOBUFS, 1, -1, 1},
                                           Retry{{"EpermNot"}, EPERM, 1, -1, 1}),
                         test::CaseName());

TEST_P(UdpSendRetry, OffersTheWholeDatagramAgainOnlyOnEintrAndEagain) {
    const Retry& c = GetParam();
    auto payload = bytes("whole");
    int attempts = 0;
    const Call call = record([&] {
        // Only output_udp_send runs while this is armed; the peer's receives come after it is
        // gone.
        test::SendFaults faults(c.failures, c.err);
        const int result = output_udp_send(sender.get(), loopback(), peer.port(), payload.data(), 5);
        // faults is destroyed on return and its count with it, so copy it out first.
        attempts = faults.attempts();
        return result;
    });
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(attempts, c.attempts);
    // This sender leaves reporting to its caller: neither stream gets a line, whether it succeeds
    // or fails.
    EXPECT_EQ(call.out + call.err, "");
    if (c.result == -1) {
        EXPECT_EQ(call.error, c.err);
    } else {
        auto got = peer.receive();
        // ASSERT, because got is dereferenced next.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, payload);
    }
    EXPECT_FALSE(peer.receive(50)) << "at most one datagram leaves";
}

}  // namespace
