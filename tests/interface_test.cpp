// The library's interface as a caller's linker sees it.
#include <cstdio>
#include <set>
#include <string>

#include "caller_declarations.h"
#include "support/files.h"
#include "support/net.h"
#include "support/socket_test.h"

namespace {

// Defined dynamic symbols of the built library, from nm.
std::set<std::string> exported_symbols() {
    // Single quotes keep a library path with spaces in one shell word.
    const std::string command = std::string("nm -D --defined-only --format=posix '") + MY_SOCKET_LIBRARY + "'";
    std::set<std::string> names;
    FILE* nm = popen(command.c_str(), "r");
    // An empty set fails the comparison with the expected names, so no separate report is needed.
    if (nm == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof line, nm) != nullptr) {
        char name[256];
        // The posix format puts the symbol's name first on the line; 255 leaves room for the
        // terminator.
        if (sscanf(line, "%255s", name) == 1) names.insert(name);
    }
    EXPECT_EQ(pclose(nm), 0) << command;
    return names;
}

class Interface : public test::SocketTest {};

TEST_F(Interface, ExportsExactlyTheFunctionsUnderTheirCppSymbols) {
    // Mangled names hold the parameter types: in _Z15output_udp_sendijtPhi, 15 is the name's
    // length and i, j, t, Ph, i are int, unsigned int, unsigned short, unsigned char* and int.
    // Equality of sets catches both a lost and an extra symbol.
    const std::set<std::string> expected = {
        "_Z15output_udp_initv",
        "_Z15output_udp_sendijtPhi",
        "_Z16output_udp_cleari",
        "_Z23output_udp_init_connectjtPc",
        "_Z23output_udp_send_connectiPhi",
        "_Z24output_udp_clear_connecti",
        "_Z20init_recv_udp_sockett",
        "_Z20recv_udp_socket_recviPjPhj",
        "_Z15input_udp_cleari",
        "_Z16init_unix_socketPKc",
        "_Z16unix_socket_sendiP11sockaddr_unPKci",
        "_Z21init_recv_unix_socketPKc",
        "_Z21recv_unix_socket_recviPci",
    };
    EXPECT_EQ(exported_symbols(), expected);
}

TEST_F(Interface, CallerWithItsOwnDeclarationsLinksAndRuns) {
    const uint16_t port = test::unused_udp_port();
    uint32_t src_ip = 0;
    EXPECT_EQ(caller::udp_exchange(port, test::loopback(), &src_ip), 5);
    EXPECT_EQ(src_ip, test::loopback());
}

TEST_F(Interface, CallerWithItsOwnDeclarationsExchangesLocalDatagrams) {
    test::TempDir dir;
    EXPECT_EQ(caller::unix_exchange(dir.file("receiver").c_str(), dir.file("sender").c_str()), 6);
}

}  // namespace
