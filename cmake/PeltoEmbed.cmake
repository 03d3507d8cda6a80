# Build-time embedding of files into the program.

set(PELTO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_folder.cmake")

# Declares `pelto::AssetSet <FUNCTION>()` in the header <target>.h.
function(_pelto_embed_header target function out_header)
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${function}")
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(header "${CMAKE_CURRENT_BINARY_DIR}/${target}/${target}.h")
  set(text "#pragma once\n\n#include \"base/assets.h\"\n\n")
  if(namespace)
    string(APPEND text "namespace ${namespace} {\n\n// The files embedded at build time.\npelto::AssetSet ${name}();\n\n}  // namespace ${namespace}\n")
  else()
    string(APPEND text "// The files embedded at build time.\npelto::AssetSet ${function}();\n")
  endif()
  file(CONFIGURE OUTPUT "${header}" CONTENT "${text}")
  set(${out_header} "${header}" PARENT_SCOPE)
endfunction()

# pelto_embed_folder(<target> DIR <folder> FUNCTION <ns::name> [DEPENDS <files or targets>...])
# A static library whose function gives every file below <folder>, with its MIME type, served from memory.
# Without DEPENDS the folder is listed when CMake runs; with DEPENDS (a folder written by the build) it is
# embedded again whenever one of them changes.
function(pelto_embed_folder target)
  cmake_parse_arguments(E "" "DIR;FUNCTION" "DEPENDS" ${ARGN})
  _pelto_embed_header(${target} ${E_FUNCTION} header)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}/${target}.cpp")
  set(depends ${E_DEPENDS})
  if(NOT E_DEPENDS)
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS "${E_DIR}/*")
  endif()
  string(MAKE_C_IDENTIFIER "pelto_embedded_${target}" symbol)
  add_custom_command(
    OUTPUT "${source}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${source} -DHEADER=${header} -DFUNCTION=${E_FUNCTION}
            -DSYMBOL=${symbol} -P ${PELTO_EMBED_SCRIPT}
    DEPENDS ${depends} ${PELTO_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  target_link_libraries(${target} PUBLIC pelto_base)
  pelto_generated_module(${target} HEADERS ${target}.h DEPS pelto_base)
endfunction()

# pelto_rgba_image(<target> PNG <file> FUNCTION <ns::name>)
# A static library whose function gives the PNG decoded at build time into 8-bit RGBA, rows top to bottom.
function(pelto_rgba_image target)
  cmake_parse_arguments(I "" "PNG;FUNCTION" "" ${ARGN})
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${I_FUNCTION}")
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(header "${folder}/${target}.h")
  file(CONFIGURE OUTPUT "${header}" CONTENT
"#pragma once

#include \"base/image.h\"

namespace ${namespace} {

// The image decoded at build time.
pelto::RgbaImage ${name}();

}  // namespace ${namespace}
")
  string(MAKE_C_IDENTIFIER "pelto_rgba_${target}" symbol)
  set(source "${folder}/${target}.cpp")
  add_custom_command(
    OUTPUT "${source}" "${folder}/${target}.rgba"
    COMMAND pelto_png_to_rgba "${I_PNG}" "${folder}/${target}.rgba" "${source}" "${header}" "${I_FUNCTION}"
            "${symbol}"
    DEPENDS "${I_PNG}" pelto_png_to_rgba
    COMMENT "Decoding ${I_PNG}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_include_directories(${target} PUBLIC "${folder}")
  target_link_libraries(${target} PUBLIC pelto_base)
  pelto_generated_module(${target} HEADERS ${target}.h DEPS pelto_base)
endfunction()
