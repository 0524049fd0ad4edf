// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library.
#include <cstdio>

#include "dgram.h"

namespace dgram {

int relay(const RelayOptions& o, const Signals& signals) {
    Receiving receiving(o.from);
    Sender sender(o.to);
    struct Figures {
        long received = 0;
        long forwarded = 0;
        long failed = 0;
        void print() const {
            std::fprintf(stderr, "relay: received %ld, forwarded %ld, failed %ld\n", received, forwarded, failed);
        }
    } figures;
    // The figures go out however the run ends.
    struct FiguresAtEnd {
        const Figures& figures;
        ~FiguresAtEnd() { figures.print(); }
    } at_end{figures};
    receiving.run(
        signals,
        [&](const Datagram& d) {
            ++figures.received;
            // A failed send (a full receiver after its wait, a refusal) is
            // counted, and the relay goes on.
            if (d.data.size() == d.length && sender.try_send(d.data))
                ++figures.forwarded;
            else
                ++figures.failed;
        },
        [] {}, [&] { figures.print(); });
    return static_cast<int>(Status::ok);
}

}  // namespace dgram
