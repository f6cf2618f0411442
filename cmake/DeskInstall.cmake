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

# Manual pages are installed gzipped (-n: no name or time in the header, so
# the bytes depend only on the page), as Debian's policy asks.
find_program(UPDATER_GZIP gzip REQUIRED)
set(_man_gz ${PROJECT_BINARY_DIR}/man/updater-sim.1.gz)
add_custom_command(
  OUTPUT ${_man_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${UPDATER_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/tools/desk/updater-sim.1 > ${_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/desk/updater-sim.1
  COMMENT "Compressing the manual page of updater-sim")

find_program(UPDATER_HELP2MAN help2man)
if(UPDATER_HELP2MAN)
  # The page's date is the build's, from SOURCE_DATE_EPOCH, as the banner's.
  set(_epoch $ENV{SOURCE_DATE_EPOCH})
  # The footer names the version alone: the version line's commit and build
  # time would run into the date at 80 columns.
  set(_doc ${CMAKE_INSTALL_DATADIR}/doc/updater-desk-tools)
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
              -DOUT=${PROJECT_BINARY_DIR}/man/${tool}.commands
              -DEXAMPLES=${PROJECT_SOURCE_DIR}/tools/desk/${tool}.examples -DDOC=${_doc}
              -DJSON=${PROJECT_SOURCE_DIR}/README.md -P ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_epoch}
              ${UPDATER_HELP2MAN} --no-info "--name=${_name}"
              --version-string=${PROJECT_VERSION}
              --include=${PROJECT_BINARY_DIR}/man/${tool}.commands --output=${_page}
              $<TARGET_FILE:${tool}>
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
              ${PROJECT_SOURCE_DIR}/tools/desk/${tool}.examples ${PROJECT_SOURCE_DIR}/README.md
      COMMENT "Manual page of ${tool} from its --help"
      VERBATIM)
    add_custom_command(
      OUTPUT ${_page}.gz
      COMMAND ${UPDATER_GZIP} -9n -c ${_page} > ${_page}.gz
      DEPENDS ${_page}
      COMMENT "Compressing the manual page of ${tool}")
    list(APPEND _man_gz ${_page}.gz)
  endforeach()
else()
  message(STATUS "help2man not found: updpkg and devsim get no manual page")
endif()
add_custom_target(desk_man_pages ALL DEPENDS ${_man_gz})
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's documents: its copyright (the console font inside updater-sim
# carries its own licence) and the changelog that dpkg tools expect of a
# native package, one entry naming the build's version and date.
set(UPDATER_DEB_MAINTAINER "the updater's developers <updater-developers@example.org>"
    CACHE STRING "Maintainer field and changelog signature of the desk tools' .deb")
string(TIMESTAMP UPDATER_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/tools/desk/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
set(_changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${_changelog_gz}
  COMMAND ${UPDATER_GZIP} -9n -c ${PROJECT_BINARY_DIR}/doc/changelog > ${_changelog_gz}
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
  COMMENT "Compressing the desk package's changelog")
add_custom_target(desk_docs ALL DEPENDS ${_changelog_gz})
# The README is the manual the helps and pages refer to ("README: ...").
install(FILES ${PROJECT_SOURCE_DIR}/tools/desk/copyright ${_changelog_gz}
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/updater-desk-tools)

# The desk package: `cpack --config build/PRESET/CPackDesk.cmake` makes
# build/PRESET/deb/updater-desk-tools_VERSION_ARCH.deb of the install
# rules above. Not include(CPack): it reserves the target name "package",
# which is the package reader's library.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE UPDATER_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT UPDATER_DEB_ARCH)
  set(UPDATER_DEB_ARCH amd64)
endif()
set(UPDATER_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackDesk.cmake.in ${PROJECT_BINARY_DIR}/CPackDesk.cmake
               @ONLY)
