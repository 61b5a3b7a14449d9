# The test-support layer (tests/support), for tests, benchmarks and fuzz
# targets alike; included by each of them, defined once.
#   vorn_test_support: isolation (namespaces, tmpfs), syslog capture, files
#                      and temporary directories, child processes, registry
#                      text, resident-set figures. No GoogleTest.
#   vorn_test_json:    the one-line JSON writer (JsonCpp).
# Both are object libraries: link them directly into each executable (the
# syslog capture must be part of it).
if(NOT TARGET vorn_test_support)
  # "support/NAME" is a file of the generic support/ folder or of this layer,
  # whichever holds it (both roots are include paths): no name in both.
  file(GLOB _generic RELATIVE ${PROJECT_SOURCE_DIR}/support ${PROJECT_SOURCE_DIR}/support/*)
  file(GLOB _layer RELATIVE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/*)
  foreach(_f IN LISTS _generic)
    if(_f IN_LIST _layer)
      message(FATAL_ERROR "support/${_f} and tests/support/${_f}: one name, two files")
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
