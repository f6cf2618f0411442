# What `cmake --install` of a host build puts in place: the desk programs
# (updpkg, devsim, updater-sim), their manual pages and the bash completion
# of updpkg and devsim; and the .deb of the same files that `cpack` makes.
#
# The manual pages of updpkg and devsim are made at build time by help2man
# from the tools' own --help (the overview and every command's), so they say
# what the program says. Without help2man the build goes on and installs no
# manual page for them (a message says so at configure time); the test
# command installs it. updater-sim takes no --help (its arguments are the
# updater's), so its page is written by hand (tools/desk/updater-sim.1).
include(GNUInstallDirs)

install(TARGETS updpkg devsim updater-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/desk/desk-tools.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME updpkg)
install(FILES ${PROJECT_SOURCE_DIR}/tools/desk/desk-tools.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME devsim)
install(FILES ${PROJECT_SOURCE_DIR}/tools/desk/updater-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

find_program(UPDATER_HELP2MAN help2man)
if(UPDATER_HELP2MAN)
  # The page's date is the build's, from SOURCE_DATE_EPOCH, as the banner's.
  set(_epoch $ENV{SOURCE_DATE_EPOCH})
  set(_pages)
  foreach(tool updpkg devsim)
    if(tool STREQUAL "updpkg")
      set(_name "makes and reads update packages of the e-ink device's updater")
    else()
      set(_name "makes simulated e-ink devices and runs the updater on them")
    endif()
    set(_page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(
      OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}>
              -DOUT=${PROJECT_BINARY_DIR}/man/${tool}.commands -P
              ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_epoch}
              ${UPDATER_HELP2MAN} --no-info "--name=${_name}"
              --include=${PROJECT_BINARY_DIR}/man/${tool}.commands --output=${_page}
              $<TARGET_FILE:${tool}>
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
      COMMENT "Manual page of ${tool} from its --help"
      VERBATIM)
    list(APPEND _pages ${_page})
  endforeach()
  add_custom_target(desk_man_pages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: updpkg and devsim get no manual page")
endif()

# The desk package: `cpack --config build/PRESET/CPackDesk.cmake` makes
# build/PRESET/deb/updater-desk-tools_VERSION_ARCH.deb of the install
# rules above. Not include(CPack): it reserves the target name "package",
# which is the package reader's library.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE UPDATER_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT UPDATER_DEB_ARCH)
  set(UPDATER_DEB_ARCH amd64)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackDesk.cmake.in ${PROJECT_BINARY_DIR}/CPackDesk.cmake
               @ONLY)
