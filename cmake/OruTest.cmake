# oru_add_test(NAME name SOURCES ... LIBS ... [SERIAL_FILTER filter])
# One GoogleTest binary per call; its cases are listed to CTest when the tests run,
# so the build itself never executes test code.
# A sanitizer slows a test several times over, so
# its bound grows with it rather than the test being left out.
if(ORU_SANITIZE OR ORU_TSAN)
  set(ORU_TEST_TIMEOUT 900)
else()
  set(ORU_TEST_TIMEOUT 300)
endif()

# Under ThreadSanitizer every test program carries the reports it must not make (see
# the file): the client harness and the async primitives run in the media engine's,
# the room stack's and the desktop's test programs as much as in the client core's.
if(ORU_TSAN AND NOT TARGET oru_tsan_suppressions)
  add_library(oru_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/../base/tests/tsan/tsan_suppressions.cpp)
endif()

function(oru_add_test)
  cmake_parse_arguments(T "" "NAME;SERIAL_FILTER" "SOURCES;LIBS" ${ARGN})
  # A unity build where the folder is one, like the libraries: the files of one program
  # keep their file-local names apart for it.
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ORU_TSAN)
    target_link_libraries(${T_NAME} PRIVATE oru_tsan_suppressions)
  endif()
  if(NOT T_SERIAL_FILTER)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ORU_TEST_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  # The tests that SERIAL_FILTER (a gtest filter) names run alone: ctest starts nothing
  # beside them. The rest of the program's tests run beside anything.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${T_SERIAL_FILTER}"
    PROPERTIES TIMEOUT ${ORU_TEST_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${T_SERIAL_FILTER}"
    PROPERTIES TIMEOUT ${ORU_TEST_TIMEOUT} RUN_SERIAL TRUE
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
