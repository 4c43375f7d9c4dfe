# What `cmake --install` puts on a machine, and the Debian package made of it (`cpack`).
# The install rules of all programs live here, in one place, so that the package and a
# plain install cannot drift apart.

# The programs. Each is installed once it is part of the build.
foreach(program playrun sockterm daemonsim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages, compressed as Debian installs them (gzip -n keeps the result reproducible).
set(PLAYRUN_MAN_PAGES playrun.1 sockterm.1 daemonsim.1)
set(compressed_pages)
foreach(page ${PLAYRUN_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND compressed_pages ${output})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash completion, found by bash-completion under the command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/playrun.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME playrun)
