# ondrel_layer(NAME [USES LAYER...] [PART FOLDER USES LAYER...]...)
#
# Builds src/NAME/ as the static library ondrel_NAME, linked to ondrel_<LAYER> for each layer
# it uses. Every layer is reachable through the one src/ include root, so each build of the
# library first checks the #include lines of its sources (cmake/check_includes.cmake): an
# include of a layer that NAME may not use fails the build, naming the file and the include.
# A PART is a folder below src/NAME/ held to a shorter list of its own; the rest of NAME may
# use it.
set(ONDREL_LAYER_CHECKER ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

function(ondrel_layer name)
  set(folders ${name})
  set(folder ${name})
  set(uses_${name} "")
  set(mode "")
  foreach(arg ${ARGN})
    if(arg STREQUAL "USES" OR arg STREQUAL "PART")
      set(mode ${arg})
    elseif(mode STREQUAL "PART")
      set(folder ${name}/${arg})
      list(APPEND folders ${folder})
      list(APPEND uses_${name} ${folder})  # the layer may use its parts
      set(uses_${folder} "")
      set(mode "")
    elseif(mode STREQUAL "USES")
      list(APPEND uses_${folder} ${arg})
    else()
      message(FATAL_ERROR "ondrel_layer(${name}): unexpected argument ${arg}")
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.h ${CMAKE_SOURCE_DIR}/src/${name}/*.inc)
  add_library(ondrel_${name} STATIC ${sources})
  target_link_libraries(ondrel_${name} PUBLIC ondrel_base)
  foreach(dep ${uses_${name}})
    if(NOT dep MATCHES "/")
      target_link_libraries(ondrel_${name} PUBLIC ondrel_${dep})
    endif()
  endforeach()

  # The rules and the file list reach the check through a file of their own.
  set(rules "set(FOLDERS ${folders})\n")
  foreach(f ${folders})
    string(APPEND rules "set(\"USES_${f}\" ${uses_${f}})\n")
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/layers/${name}.cmake)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${rules}set(FILES [==[${checked}]==])\n")
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${list_file} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}/src -DSTAMP=${stamp}
            -P ${ONDREL_LAYER_CHECKER}
    DEPENDS ${checked} ${list_file} ${ONDREL_LAYER_CHECKER}
    COMMENT "Checking the includes of the ${name} layer"
    VERBATIM)
  add_custom_target(ondrel_${name}_includes DEPENDS ${stamp})
  add_dependencies(ondrel_${name} ondrel_${name}_includes)
endfunction()
