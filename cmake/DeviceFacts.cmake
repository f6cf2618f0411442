# device_facts.json: the device's facts from the C++ tables
# (tools/device_facts.h), for what reads the scenarios before any device
# exists, CMake's own listing of them among it. CMake reads them while it
# configures, so the file is made then: the generator's sources are
# compiled and run on the spot, and a change to any of them configures
# again. Sets DEVICE_FACTS_FILE. The test device_facts_file_is_current
# compares the file with what the built device_facts_json writes.
set(DEVICE_FACTS_FILE ${PROJECT_BINARY_DIR}/device_facts.json CACHE INTERNAL "the device facts file")
set(_facts_sources
  ${PROJECT_SOURCE_DIR}/tools/device_facts_main.cpp
  ${PROJECT_SOURCE_DIR}/tools/device_facts.cpp
  ${PROJECT_SOURCE_DIR}/storage/modules.cpp)
set(_facts_depends ${_facts_sources}
  ${PROJECT_SOURCE_DIR}/tools/device_facts.h
  ${PROJECT_SOURCE_DIR}/storage/modules.h
  ${PROJECT_SOURCE_DIR}/storage/builtin_info.h
  ${PROJECT_SOURCE_DIR}/base/device_paths.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_facts_depends})
get_target_property(_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
if(NOT _json_includes)
  set(_json_includes "")
endif()
try_run(_facts_ran _facts_built ${PROJECT_BINARY_DIR}/device_facts_probe
  SOURCES ${_facts_sources}
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR};${_json_includes}"
  CXX_STANDARD 17
  CXX_STANDARD_REQUIRED ON
  COMPILE_OUTPUT_VARIABLE _facts_compiled
  RUN_OUTPUT_VARIABLE _facts_said
  ARGS ${DEVICE_FACTS_FILE})
if(NOT _facts_built)
  message(FATAL_ERROR "device_facts.json: the generator does not compile:\n${_facts_compiled}")
endif()
if(NOT _facts_ran EQUAL 0)
  message(FATAL_ERROR "device_facts.json: the generator failed (${_facts_ran}): ${_facts_said}")
endif()
