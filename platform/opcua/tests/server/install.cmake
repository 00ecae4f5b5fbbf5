# Installs the server's npm packages with `npm ci` from the lock file, once
# per change of the lock file, and makes the keys and certificates that the
# peers' PKI folders are seeded with. Fails with a clear message when node or
# npm is missing: the OPC UA tests need them.
if(NOT NODE OR NOT NPM)
  message(FATAL_ERROR "The OPC UA tests need Node.js and npm (Debian packages nodejs and npm); "
                      "node: '${NODE}', npm: '${NPM}'")
endif()
set(stamp ${DIR}/node_modules/.installed-lock)
set(seed ${DIR}/pki-seed)
set(installed "")
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
endif()
file(READ ${DIR}/package-lock.json wanted)
if(NOT installed STREQUAL wanted)
  file(REMOVE_RECURSE ${seed})
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}: ${result}")
  endif()
  file(COPY_FILE ${DIR}/package-lock.json ${stamp})
endif()
if(NOT EXISTS ${seed})
  execute_process(COMMAND ${NODE} ${DIR}/peer.js --make-seed ${seed}
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "node peer.js --make-seed failed in ${DIR}: ${result}\n${output}")
  endif()
endif()
