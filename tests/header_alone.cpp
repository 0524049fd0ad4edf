// The public header is included first and alone: it must bring what its
// declarations use (fixed-width integers, sockaddr_un) by itself.
#include "my_socket.h"

#include <type_traits>

// decltype of a function name gives its whole type, so a changed return type, parameter or
// pointed-to const stops the build here. An added overload does too, since the bare name is then
// ambiguous.
static_assert(std::is_same<decltype(output_udp_init), int()>::value, "");
static_assert(std::is_same<decltype(output_udp_send), int(int, uint32_t, uint16_t, uint8_t*, int)>::value, "");
static_assert(std::is_same<decltype(output_udp_clear), void(int)>::value, "");
static_assert(std::is_same<decltype(output_udp_init_connect), int(uint32_t, uint16_t, char*)>::value, "");
static_assert(std::is_same<decltype(output_udp_send_connect), int(int, uint8_t*, int)>::value, "");
static_assert(std::is_same<decltype(output_udp_clear_connect), void(int)>::value, "");
static_assert(std::is_same<decltype(init_recv_udp_socket), int(uint16_t)>::value, "");
static_assert(std::is_same<decltype(recv_udp_socket_recv), int(int, uint32_t*, uint8_t*, uint32_t)>::value, "");
static_assert(std::is_same<decltype(input_udp_clear), void(int)>::value, "");
static_assert(std::is_same<decltype(init_unix_socket), int(const char*)>::value, "");
static_assert(std::is_same<decltype(unix_socket_send), int(int, sockaddr_un*, const char*, int)>::value, "");
static_assert(std::is_same<decltype(init_recv_unix_socket), int(const char*)>::value, "");
static_assert(std::is_same<decltype(recv_unix_socket_recv), int(int, char*, int)>::value, "");
// sizeof needs the complete type, so the header has to bring the definition of sockaddr_un: 2
// bytes of family and 108 of path.
static_assert(sizeof(sockaddr_un) == 110, "");

// The documented limits, usable where a constant expression is needed.
static_assert(my_socket::max_path_length == 100, "");
static_assert(my_socket::unix_send_timeout_us == 100000, "100 ms");
// 4 * 1024 * 1024. A new limit must be changed here as well, or this file no longer compiles.
static_assert(my_socket::unix_send_buffer_size == 4194304, "4 MiB");
