# Configures a small project that uses vx.cmake twice and checks that
# fuzz_targets.txt then names each fuzz target once, with its seeds, in the
# order the targets were added, several seed directories tab-separated; a
# target that is gone at the second configure is gone from the list.
# Run with: cmake -DVX_CMAKE_DIR=<source>/cmake -DWORK=<scratch dir> -P fuzz_list_test.cmake
cmake_minimum_required(VERSION 3.22)

set(src ${WORK}/src)
set(bin ${WORK}/bin)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${src}/fuzz ${src}/seeds ${src}/more)
file(WRITE ${src}/fuzz/replay_main.cpp "int main() { return 0; }\n")
file(WRITE ${src}/one.cpp "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
file(WRITE ${src}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.22)
project(fuzzlist LANGUAGES CXX)
set(VX_TESTS OFF)
find_package(Threads REQUIRED)
include(${VX_CMAKE_DIR}/vx.cmake)
vx_add_fuzzer(first_fuzz SOURCES one.cpp SEEDS ${src}/seeds)
if(NOT DROP_SECOND)
  vx_add_fuzzer(second_fuzz SOURCES one.cpp)
endif()
vx_add_fuzzer(third_fuzz SOURCES one.cpp SEEDS ${src}/seeds ${src}/more)
vx_write_fuzz_list()
")

function(configure)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure failed: ${err}")
  endif()
endfunction()

configure()
configure()
file(READ ${bin}/fuzz_targets.txt got)
set(want "first_fuzz\t${src}/seeds\nsecond_fuzz\t\nthird_fuzz\t${src}/seeds\t${src}/more\n")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "after two configures the list is\n${got}\ninstead of\n${want}")
endif()

configure(-DDROP_SECOND=ON)
file(READ ${bin}/fuzz_targets.txt got)
set(want "first_fuzz\t${src}/seeds\nthird_fuzz\t${src}/seeds\t${src}/more\n")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "after a target went the list is\n${got}\ninstead of\n${want}")
endif()
file(REMOVE_RECURSE ${WORK})
