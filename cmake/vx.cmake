# Build helpers shared by every directory.

set(VX_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# The tests' warning flags.  GCC 12 reports -Warray-bounds,
# -Wstringop-overflow, -Wstringop-overread and -Wrestrict inside the inlined
# std::string concatenation (operator+ on a string and a literal, such as
# VX_PLUGIN_DIR + "/x.vxm") of some test bodies: a known false positive of
# that compiler, which comes and goes, as one or another of the four, with the
# length of the build directory's path compiled into the tests.  The product
# code keeps all four warnings.
set(VX_TEST_WARNINGS ${VX_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  list(APPEND VX_TEST_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# Warnings as errors, for every target: scripts/test's optimised pass (the
# one CI runs) turns it on, so that a warning fails the build instead of
# coming back unnoticed.
option(VX_WERROR "Treat compiler warnings as errors" OFF)
if(VX_WERROR)
  add_compile_options(-Werror)
endif()

# The linker of every program and plug-in.  lld links the many test programs
# and plug-ins in about half the time of the default linker; an empty
# VX_LINKER, or a linker the compiler cannot use, keeps the compiler's default.
set(VX_LINKER lld CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(VX_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${VX_LINKER} VX_HAVE_LINKER_${VX_LINKER})
  if(VX_HAVE_LINKER_${VX_LINKER})
    add_link_options(-fuse-ld=${VX_LINKER})
  else()
    message(STATUS "Linker ${VX_LINKER} not usable: the compiler's default linker is used")
  endif()
endif()

if(VX_SANITIZE)
  set(VX_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${VX_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(VX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Everything is built with coverage so libFuzzer sees inside the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vx_add_library(NAME SOURCES a.cpp b.cpp [LIBS x y] [PRIVATE_LIBS z]
#                [PRIVATE_INCLUDE] [FLAGS f])
# A static library of the tree: its headers under include/ for its users,
# src/ for its own sources with PRIVATE_INCLUDE, compiled with the project's
# warnings or with FLAGS.
function(vx_add_library name)
  cmake_parse_arguments(L "PRIVATE_INCLUDE" "" "SOURCES;LIBS;PRIVATE_LIBS;FLAGS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(L_PRIVATE_INCLUDE)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  if(NOT L_FLAGS)
    set(L_FLAGS ${VX_WARNINGS})
  endif()
  target_compile_options(${name} PRIVATE ${L_FLAGS})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
  if(L_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${L_PRIVATE_LIBS})
  endif()
endfunction()

# vx_add_subdirectories(DIRS a b ... LISTS glob...): the subdirectories DIRS,
# added in their order; a directory whose CMakeLists.txt a glob of LISTS
# finds and that is not among DIRS is a configure error, so that none is
# forgotten.  A macro: the subdirectories see the caller's scope.
macro(vx_add_subdirectories)
  cmake_parse_arguments(vx_subdirs "" "" "DIRS;LISTS" ${ARGN})
  file(GLOB vx_subdirs_found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${vx_subdirs_LISTS})
  foreach(vx_subdirs_file IN LISTS vx_subdirs_found)
    get_filename_component(vx_subdirs_dir ${vx_subdirs_file} DIRECTORY)
    if(NOT vx_subdirs_dir IN_LIST vx_subdirs_DIRS)
      file(RELATIVE_PATH vx_subdirs_at ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${vx_subdirs_dir})
      message(FATAL_ERROR "${vx_subdirs_at} has a CMakeLists.txt but is not in the list of subdirectories")
    endif()
  endforeach()
  foreach(vx_subdirs_dir IN LISTS vx_subdirs_DIRS)
    add_subdirectory(${vx_subdirs_dir})
  endforeach()
endmacro()

# The header of GoogleTest is most of what a test source
# costs to compile.  It is precompiled once, in vx_test_pch, and every test
# program takes that precompiled header.  The host is a program like the tests
# (the same flags, position-independent executable code), so the compiler
# accepts the header for them; a test built with other flags has it refused
# and includes the header as usual.  That fallback is GCC's: clang stops with
# an error on such a test, so other compilers go without.
option(VX_TEST_PCH "Precompile the GoogleTest header once for all test programs (GCC)" ON)
function(vx_test_pch)
  if(TARGET vx_test_pch OR NOT VX_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/vx_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The host of the tests' precompiled header.\n")
  add_executable(vx_test_pch ${source})
  target_compile_options(vx_test_pch PRIVATE ${VX_TEST_WARNINGS})
  target_link_libraries(vx_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(vx_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# Most of what a test source costs to compile is code that every source of
# its program generates again: the instantiations of the standard library and
# of GoogleTest, and the inline functions of the project's headers.  With
# VX_UNITY_TESTS the sources of each test program are compiled together, as
# one translation unit, so that code is generated once per program.  CI
# (scripts/test) turns it on; a developer who edits one test file rebuilds
# less with it off, the default.
option(VX_UNITY_TESTS "Compile the sources of each test program as one translation unit" OFF)
# Compiled together, the sources look to GCC like headers included by the
# generated one, and it warns of every class with a base or member of a
# file-local type (-Wsubobject-linkage), which is sound in a source file.
set(VX_UNITY_FLAGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VX_UNITY_FLAGS -Wno-subobject-linkage)
endif()
if(CMAKE_UNITY_BUILD)
  add_compile_options(${VX_UNITY_FLAGS})
endif()

# vx_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [TIMEOUT s] [LABELS l] [CORPUS]
#             [SERIAL] [SEPARATE])
# A GoogleTest executable whose cases are registered one by one with CTest.
# CORPUS: the test reads the corpus of real archives (vxtest/corpus.h) and
# carries the label "corpus".  SERIAL: the program's tests run alone, never
# beside other tests.  SEPARATE: the sources are always compiled one by one
# (their file-local names clash when they are compiled together).
function(vx_add_test name)
  if(NOT VX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CORPUS;SERIAL;SEPARATE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_SEPARATE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  elseif(VX_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE ${VX_UNITY_FLAGS})
  endif()
  # The shared test helpers (vxtest/*.h), and the sample configuration that
  # vxtest/test_config.h writes a test's configuration from.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testdata/include)
  target_compile_definitions(${name} PRIVATE VX_SAMPLE_CONFIG="${PROJECT_SOURCE_DIR}/etc/defcheck.conf")
  if(T_CORPUS)
    target_link_libraries(${name} PRIVATE vx_corpus)
    list(APPEND T_LABELS corpus)
  endif()
  target_compile_options(${name} PRIVATE ${VX_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  vx_test_listing(${name})
  vx_test_pch()
  if(TARGET vx_test_pch)
    target_precompile_headers(${name} REUSE_FROM vx_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The properties travel as one flat list of names and values, in which an
  # empty value vanishes: name only what is set, or a name becomes the value
  # of the name before it.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # CTest lists the program's tests before it runs any (DISCOVERY_MODE
  # PRE_TEST), and gives up on a listing that takes longer than the
  # discovery's bound: 5 s by default, which a listing under the sanitizers
  # reached on a busy machine.  A listing has the bound of a test of its
  # program, which no load reaches (vx_test_listing keeps it cheap).
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${T_TIMEOUT}
    PROPERTIES ${props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# vx_test_listing(TARGET): what makes the listing of a test program cheap.
# testdata/src/listing.cpp turns off LeakSanitizer's check at the exit of a
# run that only lists the tests.  Under the sanitizers a test program is
# linked at a fixed address (not position-independent): the data that they
# keep for each check and each global (some 880 000 pointers, 23 MB, in
# vxscan_test) would otherwise be relocated, every page of it copied, at
# each start of the program, a listing included.  The code stays compiled
# position-independent, as the precompiled header's host is; the plug-ins
# and the tools are linked as before.
function(vx_test_listing target)
  if(NOT TARGET vx_test_listing)
    add_library(vx_test_listing OBJECT ${PROJECT_SOURCE_DIR}/testdata/src/listing.cpp)
    target_link_libraries(vx_test_listing PRIVATE GTest::gtest)
    target_compile_options(vx_test_listing PRIVATE ${VX_TEST_WARNINGS})
    set_target_properties(vx_test_listing PROPERTIES UNITY_BUILD OFF)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:vx_test_listing>)
  if(VX_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# vx_needs_plugins(TARGET): TARGET runs the engine stand-in over every
# plug-in of the build: it depends on the kernel's loader, the engine, the
# sample bases and every .vxm (vx_needs_every_vxm).
function(vx_needs_plugins target)
  add_dependencies(${target} loader avs_engine_vxm sample-bases)
  vx_needs_every_vxm(${target})
endfunction()
# vx_needs_every_vxm(TARGET): TARGET depends on every .vxm of the build, whose
# list is complete only once every directory has been read.
function(vx_needs_every_vxm target)
  # A deferred call reads its arguments when it runs: the name goes in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL vx_needs_vxm_targets [[${target}]])")
endfunction()
function(vx_needs_vxm_targets target)
  get_property(vxms GLOBAL PROPERTY VX_VXM_TARGETS)
  if(vxms)
    add_dependencies(${target} ${vxms})
  endif()
endfunction()

# vx_add_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark program,
# never a test; run it by hand or through scripts/bench.
function(vx_add_benchmark name)
  if(NOT VX_BENCHMARKS OR VX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vx_add_fuzzer(NAME SOURCES ... LIBS ... [SEEDS dir ...])
# With VX_FUZZ: a libFuzzer binary in build/fuzz.  Without it: the same entry
# point linked to a small driver that replays the seed files (of every SEEDS
# directory), registered as a test so the target keeps compiling and its
# seeds keep passing.
function(vx_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SEEDS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  # The shared test helpers (vxtest/*.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testdata/include)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(F_SEEDS)
    set_property(TARGET ${name} PROPERTY VX_FUZZ_SEEDS "${F_SEEDS}")
  endif()
  if(VX_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The driver is compiled once for all targets.
    if(NOT TARGET vx_fuzz_replay)
      add_library(vx_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_compile_options(vx_fuzz_replay PRIVATE ${VX_WARNINGS})
    endif()
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:vx_fuzz_replay>)
    if(VX_TESTS)
      if(F_SEEDS)
        add_test(NAME fuzz_replay.${name} COMMAND ${name} ${F_SEEDS})
      else()
        add_test(NAME fuzz_replay.${name} COMMAND ${name})
      endif()
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endif()
  # vx_write_fuzz_list() writes every target with its seeds for scripts/fuzz.
  set_property(GLOBAL APPEND PROPERTY VX_FUZZ_TARGETS ${name})
endfunction()

# Writes ${CMAKE_BINARY_DIR}/fuzz_targets.txt afresh, "name<TAB>seed dir" a
# line for every vx_add_fuzzer target (a tab before each further seed
# directory); called once at the end of the top-level CMakeLists.txt, so the
# list never holds a target twice or one that is gone.  The file is replaced
# in one step (write, then rename), and left alone when nothing changed.
function(vx_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY VX_FUZZ_TARGETS)
  set(text "")
  foreach(t IN LISTS targets)
    get_target_property(seeds ${t} VX_FUZZ_SEEDS)
    if(NOT seeds)
      set(seeds "")
    endif()
    string(JOIN "\t" seeds ${seeds})
    string(APPEND text "${t}\t${seeds}\n")
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
  if(EXISTS ${list_file})
    file(READ ${list_file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${list_file}.tmp "${text}")
  file(RENAME ${list_file}.tmp ${list_file})
endfunction()
