# cmake -DTOOL=PATH -DOUT=FILE -P ManCommands.cmake: a help2man include file
# with a COMMANDS section that holds every command's --help, as the tool
# prints it (the overview's lines "       TOOL NAME ..." name the commands).
get_filename_component(_tool_name ${TOOL} NAME)
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE _overview RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()
string(REGEX MATCHALL "\n +${_tool_name} [a-z][a-z-]*" _lines "${_overview}")
set(_text "[COMMANDS]\n")
foreach(_line ${_lines})
  string(REGEX REPLACE ".* ([a-z][a-z-]*)$" "\\1" _command "${_line}")
  execute_process(COMMAND ${TOOL} ${_command} --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${_command} --help failed")
  endif()
  # roff: a backslash is \e, and a line may not begin with a dot or a quote.
  string(REPLACE "\\" "\\e" _help "${_help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _help "${_help}")
  string(APPEND _text ".SS \"${_tool_name} ${_command}\"\n.nf\n${_help}.fi\n")
endforeach()
file(WRITE ${OUT} "${_text}")
