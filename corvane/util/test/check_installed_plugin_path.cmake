# Installs the build into a temporary prefix and checks that the installed
# libCorvaneUtil neither holds a path of the build tree nor searches one for
# plug-ins, and that it finds the installed plug-ins beside itself.
#   cmake -DBUILD_DIR=... -DSTRIP=... -P check_installed_plugin_path.cmake
foreach(var BUILD_DIR STRIP)
  if(NOT ${var})
    message(FATAL_ERROR "set -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc)
  file(REMOVE_RECURSE ${prefix})
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
file(GLOB_RECURSE util_lib ${prefix}/*/libCorvaneUtil.so)
file(GLOB_RECURSE program ${prefix}/bin/corvane)
if(NOT util_lib OR NOT program)
  file(REMOVE_RECURSE ${prefix})
  message(FATAL_ERROR "no libCorvaneUtil.so or bin/corvane installed under ${prefix}")
endif()
get_filename_component(libdir ${util_lib} DIRECTORY)

set(failures "")
# No build path in the strings of the installed library (its run path, its
# string tables). The debug sections name the build folder as the compiler's
# working folder and are left out. Short literals that the compiler builds
# from immediate values escape such a scan, so the search itself is checked
# below as well.
execute_process(COMMAND ${STRIP} --strip-debug -o ${prefix}/stripped.so ${util_lib} RESULT_VARIABLE rc)
if(rc)
  list(APPEND failures "strip failed on ${util_lib}")
else()
  file(STRINGS ${prefix}/stripped.so texts LENGTH_MINIMUM 8 REGEX "/")
  foreach(text IN LISTS texts)
    string(FIND "${text}" "${BUILD_DIR}" at)
    if(NOT at EQUAL -1)
      list(APPEND failures "the installed libCorvaneUtil holds the build path: ${text}")
    endif()
  endforeach()
endif()

# The installed program, run against the installed libraries, lists every
# folder it searched for a plug-in that does not exist.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CORVANE_PLUGIN_PATH OMP_PROC_BIND=false
                        LD_LIBRARY_PATH=${libdir} ${program} list --plugin NoSuchPlugin
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "not found in:" at)
if(at EQUAL -1)
  list(APPEND failures "no list of searched folders in: ${err}")
endif()
string(FIND "${err}" "\n  ${libdir}\n" at)
if(at EQUAL -1)
  list(APPEND failures "the installed library's own folder ${libdir} is not searched: ${err}")
endif()
string(FIND "${err}" "${BUILD_DIR}" at)
if(NOT at EQUAL -1)
  list(APPEND failures "the installed library searches the build tree: ${err}")
endif()
# and finds the installed plug-ins beside itself.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CORVANE_PLUGIN_PATH OMP_PROC_BIND=false
                        LD_LIBRARY_PATH=${libdir} ${program} list --plugin CorvaneStd
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "CorvaneStd  ${libdir}/libCorvaneStd.so" at)
if(at EQUAL -1)
  list(APPEND failures "CorvaneStd is not found beside the installed library: ${out}${err}")
endif()

file(REMOVE_RECURSE ${prefix})
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the installed libCorvaneUtil holds and searches no build path")
