# The layers' include rule, checked against the build's own include
# directories: from each layer, one header of every layer is compiled; its own
# and those below compile, those above are not found. A compiler run per row
# (-fsyntax-only), so the check takes a moment.

# One header of each layer, in the order of VYR_LAYERS; each compiles alone.
set(VYR_LAYER_PROBES text.h dlrecord.h plugcontext.h npscript.h hostfuncs.h)
list(LENGTH VYR_LAYERS layer_count)
list(LENGTH VYR_LAYER_PROBES probe_count)
if(NOT layer_count EQUAL probe_count)
    message(FATAL_ERROR "tests/layers.cmake: one probe header per layer of VYR_LAYERS")
endif()
list(JOIN VYR_LAYERS "|" layers)
list(JOIN VYR_LAYER_PROBES "|" probes)
foreach(layer ${VYR_LAYERS})
    string(SUBSTRING ${layer} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${layer} 1 -1 rest)
    add_test(NAME Layers.IncludesFrom${first}${rest}
        COMMAND ${CMAKE_COMMAND}
            -DCXX=${CMAKE_CXX_COMPILER}
            "-DCXXFLAGS=${CMAKE_CXX_FLAGS}"
            -DLAYER=${layer}
            "-DLAYERS=${layers}"
            "-DHEADERS=${probes}"
            "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:vyr_${layer},INCLUDE_DIRECTORIES>,|>"
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/layers
            -P ${CMAKE_CURRENT_LIST_DIR}/layers/check_includes.cmake)
    set_tests_properties(Layers.IncludesFrom${first}${rest} PROPERTIES TIMEOUT 60)
endforeach()
