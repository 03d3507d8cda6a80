# The agent's modules: one folder, one library. src/CMakeLists.txt lists them from the bottom up, and the build
# keeps them that way:
# - a module links only modules declared before it (configure time);
# - a file of a module includes only headers of the module itself and of the modules it links, directly or
#   through them (checked before the module is compiled, by check_includes.cmake);
# - a module with PRIVATE headers is included by no other module: it is reached through its seam alone.

set(PELTO_CHECK_INCLUDES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake")
set_property(GLOBAL PROPERTY PELTO_HEADER_OWNERS "")

# Which module a header belongs to: "folder/" for a whole folder, or the header's own path.
function(_pelto_own_headers module)
  foreach(key IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY PELTO_HEADER_OWNERS "${key}=${module}")
  endforeach()
endfunction()

# The modules that `module` reaches through its links, itself included.
function(_pelto_reach module out)
  get_target_property(reach ${module} PELTO_REACH)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

function(_pelto_link_modules module deps out)
  set(reach ${module})
  foreach(dep IN LISTS deps)
    if(NOT dep MATCHES "^(pelto_|corvane-)")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${module} links ${dep}, which is not declared before it: a module links only the "
                          "modules below it")
    endif()
    get_target_property(dep_reach ${dep} PELTO_REACH)
    if(NOT dep_reach)
      message(FATAL_ERROR "${module} links ${dep}, which is no module of the agent")
    endif()
    list(APPEND reach ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# A target made elsewhere (generated code, embedded files) taken in as a module, with the headers it gives.
function(pelto_generated_module target)
  cmake_parse_arguments(G "" "" "HEADERS;DEPS" ${ARGN})
  _pelto_link_modules(${target} "${G_DEPS}" reach)
  set_target_properties(${target} PROPERTIES PELTO_REACH "${reach}")
  _pelto_own_headers(${target} ${G_HEADERS})
endfunction()

# Adds the include check of a module's files to `target`, which is built only once they pass.
function(_pelto_check_includes target module files reach)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/includes/${module}.stamp")
  get_property(owners GLOBAL PROPERTY PELTO_HEADER_OWNERS)
  get_property(private GLOBAL PROPERTY PELTO_PRIVATE_MODULES)
  string(REPLACE ";" "," files_arg "${files}")
  string(REPLACE ";" "," owners_arg "${owners}")
  string(REPLACE ";" "," reach_arg "${reach}")
  string(REPLACE ";" "," private_arg "${private}")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DMODULE=${module} "-DFILES=${files_arg}" "-DOWNERS=${owners_arg}"
            "-DREACH=${reach_arg}" "-DPRIVATE=${private_arg}" -DROOT=${PROJECT_SOURCE_DIR}/src
            -DSTAMP=${stamp} -P ${PELTO_CHECK_INCLUDES_SCRIPT}
    DEPENDS ${files} ${PELTO_CHECK_INCLUDES_SCRIPT}
    COMMENT "Checking the includes of ${module}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_includes)
endfunction()

# pelto_module(<name> FOLDER <folder below src> [HEADERS <files>] [DEPS <targets>] [INCLUDES <modules>] [PRIVATE])
# A static library of the folder's sources (header-only: an interface library), linking DEPS publicly.
# HEADERS: a header-only module of these files instead of a folder. INCLUDES: modules whose headers it
# includes without linking them. PRIVATE: no other module includes its headers.
function(pelto_module name)
  cmake_parse_arguments(M "PRIVATE" "FOLDER" "HEADERS;DEPS;INCLUDES" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/src)
  if(M_FOLDER)
    file(GLOB sources CONFIGURE_DEPENDS ${src}/${M_FOLDER}/*.cpp)
    file(GLOB headers CONFIGURE_DEPENDS ${src}/${M_FOLDER}/*.h)
    _pelto_own_headers(${name} "${M_FOLDER}/")
  else()
    set(sources)
    list(TRANSFORM M_HEADERS PREPEND ${src}/ OUTPUT_VARIABLE headers)
    _pelto_own_headers(${name} ${M_HEADERS})
  endif()
  if(M_PRIVATE)
    set_property(GLOBAL APPEND PROPERTY PELTO_PRIVATE_MODULES ${name})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${src})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE pelto_strict_warnings pelto_sanitizers)
  else()
    add_library(${name} INTERFACE ${headers})
    target_include_directories(${name} INTERFACE ${src})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  _pelto_link_modules(${name} "${M_DEPS};${M_INCLUDES}" reach)
  set_target_properties(${name} PROPERTIES PELTO_REACH "${reach}")
  if(sources)
    _pelto_check_includes(${name} ${name} "${sources};${headers}" "${reach}")
  endif()
endfunction()

# pelto_module_files(<target> <module> FOLDER <folder> [DEPS ...] [INCLUDES ...]): the include check of a folder
# whose files build a target of their own kind (an executable, a loadable module), as module <module>.
function(pelto_module_files target module)
  cmake_parse_arguments(M "" "FOLDER" "DEPS;INCLUDES" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB files CONFIGURE_DEPENDS ${src}/${M_FOLDER}/*.cpp ${src}/${M_FOLDER}/*.h)
  get_property(owners GLOBAL PROPERTY PELTO_HEADER_OWNERS)
  if(NOT "${M_FOLDER}/=${module}" IN_LIST owners)
    _pelto_own_headers(${module} "${M_FOLDER}/")
  endif()
  _pelto_link_modules(${module} "${M_DEPS};${M_INCLUDES}" reach)
  _pelto_check_includes(${target} ${module} "${files}" "${reach}")
endfunction()
