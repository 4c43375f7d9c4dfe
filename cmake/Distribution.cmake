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

# bash completions, found by bash-completion under the command's name.
foreach(command playrun sockterm)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/${command}.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${command})
endforeach()

# The JSON Schema of playbooks, for editors that check YAML against one.
install(FILES ${PROJECT_SOURCE_DIR}/schema/playbook.schema.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/playrun)

# The Debian package: `cmake --build build --target package` or `cpack` in the build directory
# writes build/package/playrun_<version>_<arch>.deb. dpkg-shlibdeps derives the dependencies
# from the libraries the programs link, so they always name this system's runtime packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME playrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Orvane test tooling maintainers <test-tooling@orvane.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "functional-test tools for the Orvane daemon and PHP web server")
set(CPACK_PACKAGE_DESCRIPTION "playrun runs YAML playbooks of functional tests against an Orvane installation:
JSON-RPC calls over the daemon's WebSocket session, HTTP GET requests to the
PHP web server, child processes with output checks and variable assertions,
with expectations on HTTP responses and notifications, and a JUnit XML report.
sockterm is an interactive console for the daemon's WebSocket interface, and
daemonsim simulates that interface for trying playbooks without an installation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
include(CPack)
