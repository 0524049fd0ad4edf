# cmake --install: the header, the shared library with its soname links, a
# CMake package (my_socket::my_socket), a pkg-config file and the man page,
# in three components, as the Debian packages in debian/ split them: runtime
# (the library), development (what a consumer builds with) and tool (dgram,
# installed from tools/); cmake --install --component takes one alone.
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

# The .pc file names the prefix of the install itself (cmake --install
# --prefix DIR included), which it learns only then: written from the
# template now with the prefix left as @CMAKE_INSTALL_PREFIX@, and at install
# time with that filled in. A system prefix thus gives /usr/include and the
# like, which pkg-config leaves out of its flags. A directory given absolute
# stays as given.
set(MY_SOCKET_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MY_SOCKET_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MY_SOCKET_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/my_socket.pc.in "${PROJECT_BINARY_DIR}/my_socket.pc.in" @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/my_socket.pc.in\" \"${PROJECT_BINARY_DIR}/my_socket.pc\" @ONLY)"
        COMPONENT development)
install(FILES "${PROJECT_BINARY_DIR}/my_socket.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT development)

configure_file(docs/my_socket.3.in "${PROJECT_BINARY_DIR}/my_socket.3" @ONLY)
my_socket_man_page("${PROJECT_BINARY_DIR}/my_socket.3" 3 development)
