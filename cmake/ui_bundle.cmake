# Script mode: builds the front end (vite) into DIST and touches STAMP, unless
# STAMP is newer than every file listed in INPUTS: the two builds of `make
# test` share one bundle, and the second must neither build it again nor
# empty the folder while the suites read it.
file(STRINGS ${INPUTS} inputs)
set(fresh TRUE)
if(NOT EXISTS ${STAMP})
  set(fresh FALSE)
endif()
foreach(f ${inputs})
  if(fresh AND "${f}" IS_NEWER_THAN "${STAMP}")
    set(fresh FALSE)
  endif()
endforeach()
if(fresh)
  return()
endif()
# A fresh checkout without install-deps still builds.
if(NOT IS_DIRECTORY ${UI_DIR}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ui_bundle: npm ci failed")
  endif()
endif()
execute_process(COMMAND ${NPM} run --silent build -- --outDir ${DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ui_bundle: the front end's build failed")
endif()
file(TOUCH ${STAMP})
