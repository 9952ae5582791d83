# Every script of scripts/ and every benchmark script answers --help with
# its usage on standard output and exit status 0, and runs nothing else: a
# cmake, ninja, apt-get or sudo found first on the PATH notes every call, and
# none may come.
# Run with: cmake -DVX_SOURCE_DIR=<source> -DWORK=<scratch dir> -P scripts_help_test.cmake
cmake_minimum_required(VERSION 3.22)

set(stubs ${WORK}/stubs)
set(calls ${WORK}/calls)
file(REMOVE_RECURSE ${WORK})
foreach(tool cmake ninja apt-get sudo)
  file(WRITE ${stubs}/${tool} "#!/bin/sh\necho \"${tool} $*\" >> '${calls}'\nexit 1\n")
  file(CHMOD ${stubs}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

set(scripts scripts/bench scripts/deps scripts/fuzz scripts/peercheck scripts/run scripts/soak scripts/test
  platform/engine/bench/scan_vs_clamscan.sh platform/vxscan/bench/scan_vs_clamd.sh)
set(failures "")
foreach(script IN LISTS scripts)
  foreach(option --help -h)
    file(REMOVE ${calls})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${stubs}:$ENV{PATH}" ${VX_SOURCE_DIR}/${script} ${option}
      WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    set(ran "")
    if(EXISTS ${calls})
      file(READ ${calls} ran)
    endif()
    if(NOT status EQUAL 0 OR NOT out MATCHES "usage: [^\n]*${script}" OR NOT ran STREQUAL "")
      string(APPEND failures "  ${script} ${option}: status ${status}\n    out: ${out}\n    err: ${err}\n    ran: ${ran}\n")
    endif()
  endforeach()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "a script's --help did not print its usage alone:\n${failures}")
endif()
