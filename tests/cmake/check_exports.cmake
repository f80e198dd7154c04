# Fails unless the module's dynamic symbol table defines exactly EXPECTED:
# everything else of the engine, and the standard library's template
# instances compiled into it, must stay private to the module.
#   cmake -DMODULE=<module file> -DEXPECTED=<symbol> -P check_exports.cmake
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=posix "${MODULE}"
                OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(symbols)
foreach(line ${lines})
  string(REGEX REPLACE " .*" "" symbol "${line}")
  list(APPEND symbols "${symbol}")
endforeach()
if(NOT symbols STREQUAL EXPECTED)
  list(LENGTH symbols count)
  list(JOIN symbols "\n  " shown)
  message(FATAL_ERROR "${MODULE} exports ${count} symbols, not only ${EXPECTED}:\n  ${shown}")
endif()
