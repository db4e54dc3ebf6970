# hv_embed_files(<target> NAMESPACE <ns> FILES <function>=<path> ...)
# Generates a C++ source at build time that holds each file's bytes and a function
# `std::string_view <ns>::<function>()` returning them, and adds it to <target>.
# The source is regenerated whenever one of the files changes.
set(HV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake)

function(hv_embed_files target)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(depends)
  foreach(entry IN LISTS E_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND depends ${path})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DNAMESPACE=${E_NAMESPACE} "-DFILES=${files_arg}"
            -P ${HV_EMBED_SCRIPT}
    DEPENDS ${depends} ${HV_EMBED_SCRIPT}
    COMMENT "Embedding ${depends}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
