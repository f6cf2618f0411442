# updater_key_table(NAME KEY_FILE): a static library NAME that defines
# BuiltinKeys() (updater/builtin_keys.h) from KEY_FILE, regenerated when the
# file changes. KEY_FILE empty: no keys. A relative KEY_FILE is taken from
# the top of the source tree.
include_guard(GLOBAL)

function(updater_key_table name key_file)
  if(NOT key_file STREQUAL "")
    get_filename_component(key_file "${key_file}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    if(NOT EXISTS "${key_file}")
      message(FATAL_ERROR "${name}: public key file ${key_file} does not exist")
    endif()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/KeyTable.cmake)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DKEY_FILE=${key_file} -DOUT=${out} -P ${script}
    DEPENDS ${script} ${key_file}
    COMMENT "Public keys of ${name}: ${key_file}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC updater_keys_api)
endfunction()
