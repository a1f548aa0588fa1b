# Small helpers that keep each folder's CMakeLists a declarative list.

# Warnings and sanitizers shared by every target of the project.
add_library(corvelle_options INTERFACE)
target_compile_options(corvelle_options INTERFACE -Wall -Wextra)
target_compile_definitions(corvelle_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED)
target_include_directories(corvelle_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(CORVELLE_SANITIZE)
  target_compile_options(corvelle_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(corvelle_options INTERFACE -fsanitize=address,undefined)
endif()

# corvelle_module(NAME SOURCES a.cpp b.cpp DEPS lib...)
# One static library per module: corvelle_<NAME>.
function(corvelle_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvelle_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(corvelle_${name} PUBLIC corvelle_options ${ARG_DEPS})
endfunction()

# corvelle_test(NAME SOURCES a_test.cpp DEPS lib...)
# One GoogleTest executable per module, registered with CTest.
function(corvelle_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE corvelle_options ${ARG_DEPS}
    GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
