# Warnings shared by every target of ours.
add_library(pylonex_warnings INTERFACE)
target_compile_options(pylonex_warnings INTERFACE -Wall -Wextra -Werror -Wno-psabi -Wno-missing-field-initializers)

# pylonex_module(name SRCS ... DEPS ...): one static library per module folder.
function(pylonex_module name)
  cmake_parse_arguments(M "" "" "SRCS;DEPS" ${ARGN})
  add_library(pylonex_${name} STATIC ${M_SRCS})
  add_library(pylonex::${name} ALIAS pylonex_${name})
  target_include_directories(pylonex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pylonex_${name} PUBLIC ${M_DEPS} PRIVATE pylonex_warnings)
endfunction()

# pylonex_test(name SRCS ... DEPS ... [LABELS ...]): one gtest binary per module.
# Test binaries never carry the product word in their name: every start of the
# agent kills processes whose name contains it.
function(pylonex_test name)
  if(NOT PYLONEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SRCS;DEPS;PROPS" ${ARGN})
  add_executable(${name} ${T_SRCS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} pylonex_warnings GTest::gmock_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit ${T_PROPS})
endfunction()
