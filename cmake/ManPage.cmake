# Installs a man page compressed, as man reads it and as Debian wants it:
# gzip -n, so that the archive carries no name or time and builds alike.
function(my_socket_man_page page section component)
  get_filename_component(name "${page}" NAME)
  set(gz "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
  add_custom_command(
    OUTPUT "${gz}"
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${page}" "${gz}"
    DEPENDS "${page}"
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS "${gz}")
  if(NOT CMAKE_SKIP_INSTALL_RULES)
    install(FILES "${gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
  endif()
endfunction()
