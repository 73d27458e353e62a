# zembrant_fleet_module(name SOURCE src BEHIND target FRONT libs... OUTPUT path)
#
# A module of `src` and everything `target` links, directly or through other
# libraries, except the FRONT libraries and what only they bring: those stay
# in the executable, which exports them, so the module uses the executable's
# copy of their state. The project's own static libraries are linked as
# archives by file, so that their usage requirements do not drag the front
# libraries in again; they are built position-independent for it.
function(zembrant_fleet_module name)
  cmake_parse_arguments(M "" "SOURCE;BEHIND;OUTPUT" "FRONT" ${ARGN})
  set(seen ${M_FRONT})
  set(queue ${M_BEHIND})
  set(archives)
  set(others)
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      get_target_property(type ${item} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives $<TARGET_FILE:${item}>)
        set_property(TARGET ${item} PROPERTY POSITION_INDEPENDENT_CODE ON)
        get_target_property(deps ${item} LINK_LIBRARIES)
        if(deps)
          list(APPEND queue ${deps})
        endif()
        continue()
      endif()
    endif()
    list(APPEND others ${item})
  endwhile()

  get_filename_component(dir ${M_OUTPUT} DIRECTORY)
  get_filename_component(file ${M_OUTPUT} NAME_WE)
  add_library(${name} MODULE ${M_SOURCE})
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file} LIBRARY_OUTPUT_DIRECTORY ${dir} POSITION_INDEPENDENT_CODE ON)
  add_dependencies(${name} ${M_BEHIND})
  target_link_libraries(${name} PRIVATE
    -Wl,--start-group ${archives} -Wl,--end-group ${others})
  # Calls between the module's own functions are bound when it is linked
  # rather than looked up at run time (about a millisecond of each fleet
  # command's start). Data, the state shared with the executable, is still
  # looked up, so it stays one copy.
  target_link_options(${name} PRIVATE LINKER:-Bsymbolic-functions)
endfunction()
