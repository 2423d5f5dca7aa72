# cmake -DOUTPUT=FILE -P RunToFile.cmake -- PROGRAM [ARGS...]
# Runs PROGRAM with its standard output written to FILE, for build steps that
# need a redirection, which add_custom_command cannot express portably. A
# failing program fails the step and leaves no partial FILE behind.
cmake_minimum_required(VERSION 3.25)
set(program)
set(state options)  # cmake's options, the script's name, "--", then the command
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(state STREQUAL "command")
    list(APPEND program "${CMAKE_ARGV${i}}")
  elseif(state STREQUAL "script")
    set(state separator)
  elseif(state STREQUAL "separator")
    set(state command)
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    set(state script)
  endif()
endforeach()
execute_process(COMMAND ${program} OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "${program} failed: ${rc}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
