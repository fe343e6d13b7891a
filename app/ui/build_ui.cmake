# Runs the Vite build of the web UI (cmake -P, from the ovra-ui target). Installs the locked npm
# packages first when node_modules is missing or older than the lock file.
set(marker "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND "${NPM}" run --silent build -- --logLevel warn
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web UI build failed")
endif()
