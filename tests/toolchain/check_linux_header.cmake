# Builds the probe and passes only when the compiler refuses it for not finding
# the Linux header, which this system does have.
set(header /usr/include/linux/version.h)
if(NOT EXISTS ${header})
    message(FATAL_ERROR "${header} is not on this system, so the probe proves nothing")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
    message(FATAL_ERROR "linux/version.h compiled for Windows: the build sees this system's headers\n${output}")
endif()
if(NOT output MATCHES "'linux/version.h' file not found")
    message(FATAL_ERROR "the probe failed for another reason than the missing header:\n${output}")
endif()
message(STATUS "linux/version.h is not found for Windows, though ${header} exists")
