# The ABI baseline: abi/ holds the abidw description of the shared library.
# The test suite compares every build with it (tests/CMakeLists.txt), and
#   cmake --build --preset default --target abi-baseline
# writes it anew from the current build, the one deliberate way to change it.
find_program(MY_SOCKET_ABIDW abidw)
find_program(MY_SOCKET_ABIDIFF abidiff)
set(MY_SOCKET_ABI_BASELINE "${PROJECT_SOURCE_DIR}/abi/libmy_socket.so.${PROJECT_VERSION_MAJOR}.abi")
if(MY_SOCKET_ABIDW)
  add_custom_target(
    abi-baseline
    COMMAND "${MY_SOCKET_ABIDW}" --no-corpus-path --no-comp-dir-path --out-file "${MY_SOCKET_ABI_BASELINE}"
            "$<TARGET_FILE:my_socket>"
    DEPENDS my_socket
    COMMENT "Writing the ABI baseline ${MY_SOCKET_ABI_BASELINE} from this build"
    VERBATIM)
endif()
