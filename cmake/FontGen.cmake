# The console's glyph table is made at build time from the committed font by
# tools/fontgen, a program for the machine that builds. Sets FONTGEN (the
# command) and FONTGEN_DEPENDS (what a rule that runs it depends on).
#
# A cross build cannot run what it compiles, so it makes fontgen in a host
# build of its own: this project again, with UPDATER_FONTGEN_ONLY, under
# build/<preset>/host-fontgen.
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(_host ${PROJECT_BINARY_DIR}/host-fontgen)
  set(FONTGEN ${_host}/tools/fontgen/fontgen)
  ExternalProject_Add(host_fontgen
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${_host}
    CMAKE_ARGS -DUPDATER_FONTGEN_ONLY=ON -DCMAKE_BUILD_TYPE=Release
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${_host} --target fontgen
    # Its own build decides whether fontgen is out of date.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${FONTGEN}
    INSTALL_COMMAND "")
  set(FONTGEN_DEPENDS host_fontgen ${FONTGEN})
else()
  add_subdirectory(tools/fontgen)
  set(FONTGEN $<TARGET_FILE:fontgen>)
  set(FONTGEN_DEPENDS fontgen)
endif()
