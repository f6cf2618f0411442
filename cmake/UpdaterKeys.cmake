# updater_key_table(NAME KEY_FILE [REFUSE_DOWNGRADES] [BATTERY_FILE PATH
# BATTERY_LEAST PERCENT]): a static library NAME that defines BuiltinKeys()
# (updater/builtin_keys.h) from KEY_FILE, regenerated when the file changes,
# RefusesDowngrades(): true with REFUSE_DOWNGRADES, and the battery gate of a
# normal run that would write Boot: BatteryCapacityFile() (PATH, or none) and
# BatteryLeastPercent(). KEY_FILE empty: no keys. A relative KEY_FILE is taken
# from the top of the source tree.
include_guard(GLOBAL)

function(updater_key_table name key_file)
  cmake_parse_arguments(PARSE_ARGV 2 table "REFUSE_DOWNGRADES" "BATTERY_FILE;BATTERY_LEAST" "")
  if(NOT DEFINED table_BATTERY_LEAST OR table_BATTERY_LEAST STREQUAL "")
    set(table_BATTERY_LEAST 0)
  endif()
  if(NOT table_BATTERY_LEAST MATCHES "^[0-9]+$" OR table_BATTERY_LEAST GREATER 100)
    message(FATAL_ERROR "${name}: BATTERY_LEAST ${table_BATTERY_LEAST} is not a percentage")
  endif()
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
  add_library(${name} STATIC ${out} ${PROJECT_SOURCE_DIR}/updater/builtin_policy.cpp)
  target_link_libraries(${name} PUBLIC updater_keys_api)
  if(table_REFUSE_DOWNGRADES)
    target_compile_definitions(${name} PRIVATE UPDATER_REFUSES_DOWNGRADES=1)
  else()
    target_compile_definitions(${name} PRIVATE UPDATER_REFUSES_DOWNGRADES=0)
  endif()
  target_compile_definitions(${name} PRIVATE "UPDATER_BATTERY_FILE=\"${table_BATTERY_FILE}\""
                                             UPDATER_BATTERY_LEAST=${table_BATTERY_LEAST})
endfunction()
