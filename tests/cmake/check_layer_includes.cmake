# Fails, naming file and line, on an include in a layer's sources that
# reaches past what the layer may see: a path holding "..", or one whose
# first folder is a layer that is not the layer itself or one below it.
# The layer include folders keep "layer/file.h" of a higher layer out of the
# compiler's reach, but a quoted include is first looked for beside the file
# that includes it, and from there "../language/dnf.h" finds any layer.
#   cmake -DSOURCE=<folder with one folder per layer> "-DLAYERS=<layers, bottom up>"
#         -P check_layer_includes.cmake
cmake_minimum_required(VERSION 3.25)  # IN_LIST
get_filename_component(shown_root "${SOURCE}" NAME)
set(visible)
set(findings)
foreach(layer ${LAYERS})
  list(APPEND visible ${layer})
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${SOURCE}/${layer}/*.h" "${SOURCE}/${layer}/*.cc")
  list(SORT files)
  foreach(file ${files})
    file(RELATIVE_PATH shown "${SOURCE}" "${file}")
    set(shown "${shown_root}/${shown}")
    # One list element per line: the characters that CMake's list syntax
    # reads (";", brackets, backslash) go first, since no include path
    # this check judges holds them.
    file(READ "${file}" text)
    string(REGEX REPLACE "[];[\\\r]" "" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
        continue()
      endif()
      set(path "${CMAKE_MATCH_1}")
      string(FIND "${path}" ".." climbs)
      string(REGEX REPLACE "/.*" "" first "${path}")
      if(NOT climbs EQUAL -1)
        list(APPEND findings "${shown}:${number}: ${path} climbs out of its folder")
      elseif(first IN_LIST LAYERS AND NOT first IN_LIST visible)
        list(APPEND findings "${shown}:${number}: ${path} is in ${first}, which ${layer} cannot see")
      endif()
    endforeach()
  endforeach()
endforeach()
if(findings)
  list(JOIN findings "\n  " shown)
  message(FATAL_ERROR "includes that leave their layer:\n  ${shown}")
endif()
