# cmake --install: the header, the shared library with its soname links, a
# CMake package (my_socket::my_socket), a pkg-config file and the man page,
# in three components that become the Debian packages (cmake/Packages.cmake):
# runtime (the library), development (what a consumer builds with) and tool
# (dgram, installed from tools/).
include(CMakePackageConfigHelpers)

set(MY_SOCKET_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/my_socket")

install(
  TARGETS my_socket
  EXPORT my_socketTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development)

install(
  EXPORT my_socketTargets
  NAMESPACE my_socket::
  DESTINATION "${MY_SOCKET_CMAKE_DIR}"
  COMPONENT development)

configure_package_config_file(cmake/my_socketConfig.cmake.in "${PROJECT_BINARY_DIR}/my_socketConfig.cmake"
                              INSTALL_DESTINATION "${MY_SOCKET_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/my_socketConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/my_socketConfig.cmake" "${PROJECT_BINARY_DIR}/my_socketConfigVersion.cmake"
        DESTINATION "${MY_SOCKET_CMAKE_DIR}" COMPONENT development)

# The .pc file finds the prefix relative to itself, so that the package
# works wherever --prefix puts it; a directory given absolute stays as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MY_SOCKET_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(MY_SOCKET_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(MY_SOCKET_PC_PREFIX "\${pcfiledir}/${up}")
  set(MY_SOCKET_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MY_SOCKET_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(MY_SOCKET_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/my_socket.pc.in "${PROJECT_BINARY_DIR}/my_socket.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/my_socket.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT development)

configure_file(docs/my_socket.3.in "${PROJECT_BINARY_DIR}/my_socket.3" @ONLY)
my_socket_man_page("${PROJECT_BINARY_DIR}/my_socket.3" 3 development)
