# hv_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [RESOURCE_LOCK <lock>]
#             [OWN_ACCOUNT])
# One GoogleTest binary registered with CTest under a label
# (unit, integration, x11, pulse, ui, e2e).
if(HV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(hv_add_test name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_ACCOUNT" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # A test binary's sources compile as units of up to eight files: they share the headers
  # (GoogleTest, the components), which halves the compile time of the tests. Helpers in
  # a test file's anonymous namespace must therefore have names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test that starts the program runs where the account's home and /tmp are its own
  # (see tests/own-account.sh).
  if(T_OWN_ACCOUNT)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                                             "${HV_WITH_NODE};${PROJECT_SOURCE_DIR}/tests/own-account.sh")
  endif()
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # ctest lists each binary's tests before running them (PRE_TEST). On a busy machine a
  # sanitizer binary took longer to start than CMake's default limit of 5 s, and one
  # listing that times out fails the whole run: only a broken binary takes two minutes.
  gtest_discover_tests(${name}
    PROPERTIES ${properties}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# hv_add_library(<name> SOURCES <files...> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per component, included from the repository root.
function(hv_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# hv_add_bench(<name> SOURCES <files...> LIBS <libs...>)
# A Google Benchmark binary under bench/; run by hand or by scripts/bench.sh.
function(hv_add_bench name)
  if(NOT HV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
