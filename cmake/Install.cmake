# cmake --install: the header, the shared library with its soname links, a
# CMake package (my_socket::my_socket) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(MY_SOCKET_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/my_socket")

install(
  TARGETS my_socket
  EXPORT my_socketTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(
  EXPORT my_socketTargets
  NAMESPACE my_socket::
  DESTINATION "${MY_SOCKET_CMAKE_DIR}")

configure_package_config_file(cmake/my_socketConfig.cmake.in "${PROJECT_BINARY_DIR}/my_socketConfig.cmake"
                              INSTALL_DESTINATION "${MY_SOCKET_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/my_socketConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/my_socketConfig.cmake" "${PROJECT_BINARY_DIR}/my_socketConfigVersion.cmake"
        DESTINATION "${MY_SOCKET_CMAKE_DIR}")

# Relative to the .pc file itself, so that the package works wherever
# --prefix puts it.
file(RELATIVE_PATH MY_SOCKET_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" MY_SOCKET_PC_PREFIX "${MY_SOCKET_PC_PREFIX}")
configure_file(cmake/my_socket.pc.in "${PROJECT_BINARY_DIR}/my_socket.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/my_socket.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
