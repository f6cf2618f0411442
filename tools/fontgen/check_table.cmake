# Runs fontgen and fails when its output differs from the committed table.
execute_process(COMMAND ${FONTGEN} ${FONT} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fontgen failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what fontgen makes from ${FONT}; regenerate it")
endif()
