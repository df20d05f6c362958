# Compiles one line, #include "HEADER", for each header of HEADERS, with the
# include directories a source of the layer LAYER sees, and checks the rule of
# the layers: a header of LAYER's own layer or one below it compiles, one of a
# layer above is not found. Every row that breaks the rule is reported.
#
#   cmake -DCXX=... -DCXXFLAGS=... -DLAYER=download -DLAYERS=sys|download|...
#         -DHEADERS=text.h|dlrecord.h|... -DINCLUDES=dir|dir|... -DWORKDIR=...
#         -P check_includes.cmake
# Lists come separated by "|", which the test command line keeps whole.
foreach(var CXX LAYER LAYERS HEADERS INCLUDES WORKDIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_includes.cmake needs -D${var}=")
    endif()
endforeach()
string(REPLACE "|" ";" layers "${LAYERS}")
string(REPLACE "|" ";" headers "${HEADERS}")
string(REPLACE "|" ";" includes "${INCLUDES}")
separate_arguments(flags UNIX_COMMAND "${CXXFLAGS}")
list(TRANSFORM includes PREPEND "-I")

list(FIND layers "${LAYER}" own)
if(own LESS 0)
    message(FATAL_ERROR "${LAYER} is not one of the layers ${LAYERS}")
endif()
file(MAKE_DIRECTORY "${WORKDIR}")
set(failures "")
set(index 0)
foreach(layer header IN ZIP_LISTS layers headers)
    set(probe "${WORKDIR}/${LAYER}_includes_${layer}.cpp")
    file(WRITE "${probe}" "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} ${flags} -std=c++20 -fsyntax-only ${includes} ${probe}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX MATCH "'?${header}'?:? *(No such file|file not found)" notfound "${output}")
    if(index LESS_EQUAL own)
        set(want "compiles")
        set(ok FALSE)
        if(result EQUAL 0)
            set(ok TRUE)
        endif()
    else()
        set(want "is not found")
        set(ok FALSE)
        if(NOT result EQUAL 0 AND notfound)
            set(ok TRUE)
        endif()
    endif()
    if(ok)
        message(STATUS "${LAYER} including ${header} (${layer}) ${want}: yes")
    else()
        string(APPEND failures "\n${LAYER} including ${header} (${layer}) should be: ${want}; "
            "exit ${result}:\n${output}")
    endif()
    math(EXPR index "${index} + 1")
endforeach()
if(failures)
    message(FATAL_ERROR "The layers' include rule is broken:${failures}")
endif()
