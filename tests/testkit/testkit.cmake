# The testkit (tests/testkit), the test-support layer for tests, benchmarks
# and fuzz targets alike; included by each of them, defined once. Its
# headers are included as "testkit/NAME.h"; the generic types of the
# top-level support/ stay "support/NAME.h".
#   vorn_test_support: isolation (namespaces, tmpfs), syslog capture, files
#                      and temporary directories, child processes, registry
#                      text, resident-set figures. No GoogleTest.
#   vorn_test_json:    the one-line JSON writer (JsonCpp).
# Both are object libraries: link them directly into each executable (the
# syslog capture must be part of it).
if(NOT TARGET vorn_test_support)
  # Both the tree and tests/ are include paths, so "DIR/NAME.h" is a header
  # of either, whichever holds it: no path in both.
  file(GLOB_RECURSE _test_headers LIST_DIRECTORIES false RELATIVE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/tests/*.h)
  foreach(_h IN LISTS _test_headers)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${_h})
      message(FATAL_ERROR "${_h} and tests/${_h}: one include path, two files")
    endif()
  endforeach()
  add_library(vorn_test_support OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/child.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isolation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rss.cpp
    ${CMAKE_CURRENT_LIST_DIR}/syslog_capture.cpp)
  target_include_directories(vorn_test_support PUBLIC
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_library(vorn_test_json OBJECT ${CMAKE_CURRENT_LIST_DIR}/json_line.cpp)
  target_include_directories(vorn_test_json PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorn_test_json PUBLIC JsonCpp::JsonCpp)
endif()
