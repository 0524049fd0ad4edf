# Debian packages through CPack, one per install component:
#   cpack -G DEB   (in a configured build tree)
# libmy-socket1     the shared library with its soname (runtime)
# libmy-socket-dev  header, link name, CMake package, pkg-config file, man page
# dgram             the tool, its man page and its bash completion
# Dependencies come from dpkg-shlibdeps; the version, from project().
set(CPACK_PACKAGE_NAME my-socket)
set(CPACK_PACKAGE_VENDOR "The my_socket authors")
set(CPACK_PACKAGE_CONTACT "The my_socket authors <my-socket@example.org>")
# CPack's own default, which it does not put before a description: each
# package's description below brings its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tool)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the library of its own sibling package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src/support/socket/src")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(MY_SOCKET_RUNTIME_PACKAGE "libmy-socket${PROJECT_VERSION_MAJOR}")
# The loader cache is refreshed by a trigger; the scripts of our own stop
# CPack from writing ldconfig calls into the default ones.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers"
    "${PROJECT_SOURCE_DIR}/cmake/debian/postinst" "${PROJECT_SOURCE_DIR}/cmake/debian/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${MY_SOCKET_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "datagram-socket routines: UDP over IPv4 and Unix-domain datagrams
The shared library of my_socket: thirteen C++ functions that send and receive
UDP datagrams over IPv4 and Unix-domain datagrams on filesystem paths.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmy-socket-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${MY_SOCKET_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "datagram-socket routines: development files
The header, the link name, the CMake package, the pkg-config file and the
my_socket(3) manual page of my_socket.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME dgram)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# dpkg-shlibdeps takes the library from the build tree as private, so the
# dependency on its package is named here; shlibdeps adds the rest.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${MY_SOCKET_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "see, inject, relay and measure datagrams
dgram receives and prints, or sends, UDP datagrams over IPv4 and Unix-domain
datagrams, through the my_socket library.")

# Each package carries the licence as its copyright file and a changelog.
string(TIMESTAMP MY_SOCKET_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/debian/changelog.in "${PROJECT_BINARY_DIR}/debian/changelog" @ONLY)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/debian/changelog.gz"
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${PROJECT_BINARY_DIR}/debian/changelog"
          "${PROJECT_BINARY_DIR}/debian/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog.gz")
foreach(component runtime development tool)
  string(TOUPPER ${component} upper)
  set(doc "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  install(FILES LICENSE DESTINATION "${doc}" RENAME copyright COMPONENT ${component})
  install(FILES "${PROJECT_BINARY_DIR}/debian/changelog.gz" DESTINATION "${doc}" COMPONENT ${component})
endforeach()

include(CPack)
