# Build helpers shared by every package.

# Warnings and sanitizers for the project's own targets.
function(pardrift_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PARDRIFT_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# pardrift_add_test_program(NAME SOURCES ... LIBRARIES ... [LABELS ...])
# One GoogleTest program registered with CTest as one test.
function(pardrift_add_test_program name)
  if(NOT PARDRIFT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pardrift_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} CorvaneTestSupport GTest::gtest GTest::gmock)
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "CORVANE_PLUGIN_PATH=${PROJECT_BINARY_DIR}/lib;PARDRIFT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    LABELS "${ARG_LABELS}")
endfunction()

# pardrift_header_check(TARGET HEADERS ...): a static library that includes
# each header alone in its own translation unit, so a header that forgets an
# include of its own fails the build.
function(pardrift_header_check target)
  if(NOT PARDRIFT_HEADER_CHECK)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBRARIES" ${ARGN})
  set(sources "")
  foreach(header IN LISTS ARG_HEADERS)
    string(MAKE_C_IDENTIFIER "${header}" stem)
    set(src "${CMAKE_CURRENT_BINARY_DIR}/header_check/${stem}.cpp")
    file(CONFIGURE OUTPUT "${src}" CONTENT "#include \"${header}\"\n")
    list(APPEND sources "${src}")
  endforeach()
  add_library(${target}_header_check OBJECT ${sources})
  pardrift_target_defaults(${target}_header_check)
  target_link_libraries(${target}_header_check PRIVATE ${target} ${ARG_LIBRARIES})
endfunction()
