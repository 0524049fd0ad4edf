// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library.
#include <cstdio>

#include "dgram.h"

namespace dgram {

int relay(const RelayOptions& o, const Signals& signals) {
    Receiving receiving(o.from);
    Sender sender(o.to);
    long received = 0;
    long forwarded = 0;
    long failed = 0;
    auto figures = [&] {
        std::fprintf(stderr, "relay: received %ld, forwarded %ld, failed %ld\n", received, forwarded, failed);
    };
    struct FiguresAtEnd {
        const std::function<void()>& print;
        ~FiguresAtEnd() { print(); }
    };
    const std::function<void()> print = figures;
    const FiguresAtEnd at_end{print};
    receiving.run(
        signals,
        [&](const Datagram& d) {
            ++received;
            // A failed send (a full receiver after its wait, a refusal) is
            // counted, and the relay goes on.
            if (d.data.size() == d.length && sender.try_send(d.data))
                ++forwarded;
            else
                ++failed;
        },
        [] {}, figures);
    return static_cast<int>(Status::ok);
}

}  // namespace dgram
