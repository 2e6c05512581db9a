# For each program of PROGRAMS, writes what it prints for --list, one name a
# line, into the file of the same place in OUTPUTS. The programs run under
# Wine (WINE_RUN) one after the other in the prefix PREFIX, which
# MAKE_WINE_PREFIX lays out unless it is there already.
execute_process(COMMAND ${MAKE_WINE_PREFIX} ${PREFIX} OUTPUT_QUIET RESULT_VARIABLE made)
if(NOT made EQUAL 0)
    message(FATAL_ERROR "${MAKE_WINE_PREFIX} ${PREFIX}: exit code ${made}")
endif()
set(ENV{WINEPREFIX} ${PREFIX})
foreach(program output IN ZIP_LISTS PROGRAMS OUTPUTS)
    execute_process(COMMAND ${WINE_RUN} ${program} --list
        OUTPUT_VARIABLE names ERROR_VARIABLE said RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0 OR names STREQUAL "")
        message(FATAL_ERROR "${program} --list under Wine: exit code ${listed}, no names\n${said}")
    endif()
    file(WRITE ${output} "${names}")
endforeach()
