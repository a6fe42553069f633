# quillet_component(<name> LIBRARY <dir> [DEPS ...] [TEST_DEPS ...])
#
# One component of a library: sources in <dir>/src/<name>/*.cpp, tests in
# <dir>/tests/<name>/*.cpp, public headers in <dir>/include. A component
# without sources yet is an interface target, so dependants can name it
# before it is written.
function(quillet_component name)
  cmake_parse_arguments(C "" "LIBRARY;PREFIX" "DEPS;TEST_DEPS" ${ARGN})
  set(target "${C_PREFIX}${name}")
  set(base "${CMAKE_SOURCE_DIR}/${C_LIBRARY}")
  file(GLOB sources CONFIGURE_DEPENDS "${base}/src/${name}/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${base}/include"
                               PRIVATE "${base}/src/${name}")
    target_link_libraries(${target} PUBLIC ${C_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${base}/include")
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()

  if(QUILLET_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${base}/tests/${name}/*.cpp")
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} ${C_TEST_DEPS}
                            quillet_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${target}_tests PRIVATE "${base}/tests/${name}")
      # Fixtures are found from the test's own folder, whatever the build's
      # working directory or the compiler's view of __FILE__.
      target_compile_definitions(${target}_tests PRIVATE
                                 QUILLET_TEST_DIR="${base}/tests/${name}")
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                           PROPERTIES ENVIRONMENT "QUILLET_VECTORS_DIR=${QUILLET_VECTORS_DIR}")
    endif()
  endif()
endfunction()
