# Builds the settings page: `npm ci` from the committed lock file when node_modules does not
# match it, then the Vite build into OUT_DIR. Run with cmake -P by the build.
# Inputs: UI_DIR, OUT_DIR, NODE, NPM, STAMP.

# Two build folders may build the page at once; they share ui/node_modules.
file(LOCK ${UI_DIR}/node_modules.lock GUARD PROCESS TIMEOUT 600)

file(SHA256 ${UI_DIR}/package-lock.json wanted)
set(marker ${UI_DIR}/node_modules/.ondrel-lock-sha256)
set(installed "")
if(EXISTS ${marker})
  file(READ ${marker} installed)
endif()
if(NOT installed STREQUAL wanted OR NOT EXISTS ${UI_DIR}/node_modules/vite/bin/vite.js)
  message(STATUS "npm ci (ui/)")
  # npm starts "node" by name: the one found with it goes first on its PATH.
  get_filename_component(node_dir ${NODE} DIRECTORY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${node_dir}:$ENV{PATH}" ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(WRITE ${marker} ${wanted})
endif()

execute_process(COMMAND ${NODE} node_modules/vite/bin/vite.js build
    --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Vite build of the settings page failed")
endif()
file(TOUCH ${STAMP})
