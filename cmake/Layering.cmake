# Each target sees only the headers of the targets it links, so that an
# include against the layering (storage/ reaching into updater/, product code
# reaching into sim/) fails to compile.
#
#   updater_headers(TARGET FOLDER [HEADERS NAME...])
#
# gives TARGET an include root of its own, ${PROJECT_BINARY_DIR}/include/TARGET,
# in which FOLDER (or only the named headers of FOLDER, for a folder that
# holds several libraries) appears under its own name, so that
# #include "FOLDER/name.h" works for TARGET and for whatever links it. The
# root is PUBLIC for a library, INTERFACE for a header-only one, PRIVATE for
# an executable.
function(updater_headers target folder)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "updater_headers(${target}): no folder ${folder}")
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # A stale root could still offer a header that was dropped from the list.
  # The removal takes the links, never what they point to.
  file(REMOVE_RECURSE ${root})
  if(H_HEADERS)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header ${H_HEADERS})
      if(NOT EXISTS ${source}/${header})
        message(FATAL_ERROR "updater_headers(${target}): no header ${folder}/${header}")
      endif()
      file(CREATE_LINK ${source}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
