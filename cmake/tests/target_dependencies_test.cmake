# Configures the whole project afresh and checks, through CMake's file API,
# that the tests which load plug-ins or run vxmtool depend on them: building
# such a test alone must also build what it loads, whichever directory
# defines it and in whatever order the directories are read.
# Run with: cmake -DVX_SOURCE_DIR=<source> -DWORK=<scratch dir> [-DCC=<c compiler> -DCXX=<c++ compiler>]
#   -P target_dependencies_test.cmake
cmake_minimum_required(VERSION 3.22)

# target: the targets it must depend on.
set(needs_cdircrate_plugin_test cdircrate digester overseer slicer tapeflow explode followset regrow lockview)
set(needs_vxmtool_archive_test vxmtool cdircrate)
set(needs_vxmtool_report_test vxmtool scripted_reader digester cdircrate)
set(needs_lzhcrate_plugin_test lzhcrate digester vxmtool)
set(needs_quantum_plugin_test quantum tapeflow)
set(needs_codec_plugins_test deflate explode followset regrow)
set(needs_bases_plugins_registration_test vxmtool basecensus exeprobe vicar keymirror tallybox ranker boxranker
  drivelist baredisk)
# The fuzz target that loads every plug-in of the build: the four readers and
# what they decode with, the kernel's LZX decoder among them.
set(needs_entry_order_fuzz cdircrate splitcrate cab lzhcrate overseer hufwinder inflate quantum lzx tapeflow)
set(checked cdircrate_plugin_test vxmtool_archive_test vxmtool_report_test lzhcrate_plugin_test
  quantum_plugin_test codec_plugins_test bases_plugins_registration_test entry_order_fuzz)

set(bin ${WORK}/bin)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${bin}/.cmake/api/v1/query/codemodel-v2 "")
set(compilers "")
if(CC AND CXX)
  set(compilers -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${VX_SOURCE_DIR} -B ${bin} -DVX_BENCHMARKS=OFF ${compilers}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed: ${err}")
endif()

set(reply ${bin}/.cmake/api/v1/reply)
file(GLOB index ${reply}/index-*.json)
list(LENGTH index n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one file-API index, found ${n}")
endif()
file(READ ${index} text)
string(JSON codemodel_file GET "${text}" reply codemodel-v2 jsonFile)
file(READ ${reply}/${codemodel_file} text)
string(JSON targets GET "${text}" configurations 0 targets)
string(JSON count LENGTH "${targets}")
math(EXPR last "${count} - 1")

# Target ids to names, and the file describing each checked target.
foreach(i RANGE ${last})
  string(JSON name GET "${targets}" ${i} name)
  string(JSON id GET "${targets}" ${i} id)
  set("name_of_${id}" ${name})
  if(name IN_LIST checked)
    string(JSON "file_of_${name}" GET "${targets}" ${i} jsonFile)
  endif()
endforeach()

set(failures "")
foreach(t IN LISTS checked)
  if(NOT DEFINED file_of_${t})
    string(APPEND failures "no target ${t}\n")
    continue()
  endif()
  file(READ ${reply}/${file_of_${t}} text)
  set(deps "")
  string(JSON ndeps ERROR_VARIABLE no_deps LENGTH "${text}" dependencies)
  if(NOT no_deps AND ndeps GREATER 0)
    math(EXPR dlast "${ndeps} - 1")
    foreach(d RANGE ${dlast})
      string(JSON id GET "${text}" dependencies ${d} id)
      list(APPEND deps "${name_of_${id}}")
    endforeach()
  endif()
  foreach(need IN LISTS needs_${t})
    if(NOT need IN_LIST deps)
      string(APPEND failures "${t} does not depend on ${need}\n")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
