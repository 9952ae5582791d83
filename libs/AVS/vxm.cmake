# add_vxm(NAME SOURCES a.cpp ... [CLASS_BINDING] [LIBS x y])
# Builds the plug-in NAME.vxm into ${VX_PLUGIN_DIR}.  Every plug-in compiles in
# the entry and registration glue (vxm_glue); CLASS_BINDING adds the class-based
# binding (vxm_classbind).  A version script keeps DllMain the only exported
# symbol, so a plug-in's own operator new never replaces the host's.

set(VX_VXM_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(vxm_glue STATIC ${VX_VXM_DIR}/glue/glue.cpp)
target_include_directories(vxm_glue PUBLIC ${VX_VXM_DIR}/glue/include)
target_link_libraries(vxm_glue PUBLIC framework)
target_compile_options(vxm_glue PRIVATE ${VX_WARNINGS})
set_target_properties(vxm_glue PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The binding's operator new returns null instead of throwing; property
# offsets are member offsets of the plug-in's class.
set(VX_CLASSBIND_FLAGS -fcheck-new -Wno-invalid-offsetof)

add_library(vxm_classbind STATIC ${VX_VXM_DIR}/glue/classbind.cpp)
target_link_libraries(vxm_classbind PUBLIC vxm_glue)
target_compile_options(vxm_classbind PRIVATE ${VX_WARNINGS} PUBLIC ${VX_CLASSBIND_FLAGS})
set_target_properties(vxm_classbind PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

function(add_vxm name)
  cmake_parse_arguments(V "CLASS_BINDING" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${V_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".vxm"
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${VX_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  if(V_CLASS_BINDING)
    target_link_libraries(${name} PRIVATE vxm_classbind)
  endif()
  target_link_libraries(${name} PRIVATE vxm_glue ${V_LIBS})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${VX_VXM_DIR}/glue/vxm.map")
  if(NOT VX_SANITIZE AND NOT VX_FUZZ)
    # The sanitizer runtimes live in the executable that loads the plug-in.
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY VX_VXM_TARGETS ${name})
endfunction()

# vx_add_plugin_test(NAME SOURCES ... [PLUGINS a b ...] [LIBS x y] [CORPUS]):
# a test program that loads the named plug-ins from ${VX_PLUGIN_DIR} into a
# kernel of its own, built after them.
function(vx_add_plugin_test name)
  cmake_parse_arguments(P "CORPUS" "" "SOURCES;PLUGINS;LIBS" ${ARGN})
  set(corpus)
  if(P_CORPUS)
    set(corpus CORPUS)
  endif()
  vx_add_test(${name} SOURCES ${P_SOURCES} LIBS kernel framework ${P_LIBS} ${corpus})
  if(NOT TARGET ${name})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${VX_VXM_DIR}/glue/testing)
  target_compile_definitions(${name} PRIVATE VX_PLUGIN_DIR="${VX_PLUGIN_DIR}")
  if(P_PLUGINS)
    add_dependencies(${name} ${P_PLUGINS})
  endif()
endfunction()

if(VX_TESTS)
  vx_add_plugin_test(vxm_entry_test SOURCES ${VX_VXM_DIR}/glue/tests/entry_test.cpp
    PLUGINS buffer tapeflow slicer digester maskpipe pageview patchwork overseer)
  target_link_libraries(vxm_entry_test PRIVATE ${CMAKE_DL_LIBS})
  vx_add_plugin_test(vxm_memory_io_test SOURCES ${VX_VXM_DIR}/glue/tests/memory_io_test.cpp)
  vx_add_plugin_test(vxm_describe_test SOURCES ${VX_VXM_DIR}/glue/tests/describe_test.cpp)
  target_link_libraries(vxm_describe_test PRIVATE vxm_glue)
endif()

# The data size check at compile time: a data block larger than its fixed
# size is refused with the check's own text, and one that fits compiles.
if(VX_TESTS)
  get_target_property(vx_framework_includes framework INTERFACE_INCLUDE_DIRECTORIES)
  set(vx_size_check_command ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${VX_VXM_DIR}/glue/include)
  foreach(dir IN LISTS vx_framework_includes)
    list(APPEND vx_size_check_command -I${dir})
  endforeach()
  add_test(NAME vxm_data_size_check
    COMMAND ${vx_size_check_command} ${VX_VXM_DIR}/glue/tests/data_size_check.cpp)
  set_tests_properties(vxm_data_size_check PROPERTIES
    PASS_REGULAR_EXPRESSION "the per-object data fits the size that the registration fixes")
  add_test(NAME vxm_data_size_check_fits
    COMMAND ${vx_size_check_command} -DVXM_DATA_FITS ${VX_VXM_DIR}/glue/tests/data_size_check.cpp)
endif()

# The stream wrappers through the kernel: the fuzz target loads the plug-ins
# from ${VX_PLUGIN_DIR} and drives them with operations decoded from its input.
vx_add_fuzzer(stream_wrappers_fuzz SOURCES ${VX_VXM_DIR}/glue/fuzz/stream_wrappers_fuzz.cpp
  LIBS kernel framework SEEDS ${VX_VXM_DIR}/glue/fuzz/seeds)
target_include_directories(stream_wrappers_fuzz PRIVATE ${VX_VXM_DIR}/glue/testing)
target_compile_definitions(stream_wrappers_fuzz PRIVATE VX_PLUGIN_DIR="${VX_PLUGIN_DIR}")
add_dependencies(stream_wrappers_fuzz slicer patchwork maskpipe lockview buffer tapeflow)
