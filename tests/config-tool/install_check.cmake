# Installs the ktasetup component into a temporary prefix and checks that the program lands in
# the agent's program folder. Run with -DBUILD_DIR=... -DBINDIR=... -DWORK_DIR=...
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                        --component ktasetup
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
if(NOT EXISTS ${WORK_DIR}/${BINDIR}/ktasetup)
  message(FATAL_ERROR "ktasetup not installed in ${WORK_DIR}/${BINDIR}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
