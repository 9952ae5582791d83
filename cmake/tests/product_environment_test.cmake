# The product code (libs/ and defcheck/, without their tests, fuzz targets and
# benchmarks) reads no environment variable but QX_PLUGINS_PATH and TZ: a test
# shortcut or a secret read from the environment reaches every production
# process whose environment someone sets, and every child it starts.  The
# check is first run on a scratch tree, where it must find exactly the one
# forbidden read that is planted there.
# Run with: cmake -DVX_SOURCE_DIR=<source> -DWORK=<scratch dir> -P product_environment_test.cmake
cmake_minimum_required(VERSION 3.22)

# Sets `out` to a line "file: text" for every read of the environment under
# the roots that is not one of the two allowed ones, and `count` to their
# number.  (A line is split at its semicolons, as CMake lists are: a call
# stays whole in one piece.)
function(environment_reads out count)
  set(found "")
  set(n 0)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE sources ${root}/*.c ${root}/*.cc ${root}/*.cpp ${root}/*.h ${root}/*.hpp)
    foreach(f IN LISTS sources)
      file(RELATIVE_PATH rel ${root} ${f})
      if(rel MATCHES "(^|/)(tests|fuzz|bench)/")
        continue()
      endif()
      file(STRINGS ${f} lines REGEX "getenv[ \t]*\\(")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "getenv[ \t]*\\([ \t]*\"(QX_PLUGINS_PATH|TZ)\"[ \t]*\\)" "" rest "${line}")
        if(rest MATCHES "getenv[ \t]*\\(")
          string(STRIP "${line}" line)
          string(APPEND found "  ${f}: ${line}\n")
          math(EXPR n "${n} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
  set(${count} ${n} PARENT_SCOPE)
endfunction()

set(scratch ${WORK}/tree)
file(REMOVE_RECURSE ${scratch})
file(WRITE ${scratch}/src/a.cpp "const char* p = std::getenv(\"QX_PLUGINS_PATH\");\nconst char* z = getenv( \"TZ\" );\n")
file(WRITE ${scratch}/src/b.h "inline int tick() { return atoi(secure_getenv(\"VX_TICK\")); }\n")
file(WRITE ${scratch}/tests/c.cpp "const char* t = std::getenv(\"VX_TEST_ONLY\");\n")
environment_reads(planted n ${scratch})
if(NOT n EQUAL 1 OR NOT planted MATCHES "b\\.h: .*VX_TICK")
  message(FATAL_ERROR "the check itself is broken: it found ${n} in the scratch tree:\n${planted}")
endif()

environment_reads(reads n ${VX_SOURCE_DIR}/libs ${VX_SOURCE_DIR}/defcheck)
if(NOT n EQUAL 0)
  message(FATAL_ERROR "the product reads the environment beyond QX_PLUGINS_PATH and TZ:\n${reads}")
endif()
