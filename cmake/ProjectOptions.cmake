# Warnings and sanitizers, set per target so that nothing leaks into a
# consumer's build that includes this project with add_subdirectory.
function(my_socket_target_options target)
  # Standard C++17 rather than the compiler's dialect, so that the flag is
  # always on the command line, where clang-tidy reads it too.
  target_compile_features(${target} PRIVATE cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
  if(MY_SOCKET_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(MY_SOCKET_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${MY_SOCKET_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${MY_SOCKET_SANITIZE})
  endif()
endfunction()
