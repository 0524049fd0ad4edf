# Where an installed program finds the library. Relative to the program
# ($ORIGIN) when both directories are relative to the prefix, so that any
# --prefix works; the absolute library directory when either was given
# absolute. At install time the RUNPATH is dropped again where the library
# lands in a directory the loader searches anyway (a system install, a
# Debian package), which wants none.
function(my_socket_install_runpath target component)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(runpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH lib_from_bin "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(runpath "$ORIGIN/${lib_from_bin}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  set(system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  install(
    CODE "
    set(system_dirs \"${system_dirs}\")
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    foreach(dir libdir bindir)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    list(FIND system_dirs \"\${libdir}\" system)
    if(NOT system EQUAL -1)
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${bindir}/$<TARGET_FILE_NAME:${target}>\")
    endif()"
    COMPONENT ${component})
endfunction()
