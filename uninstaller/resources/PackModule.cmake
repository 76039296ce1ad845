# Packs the resource module: cmake -DOUTPUT=<file.dat> -DMESSAGE_FILE=<msg>
#   -DSOURCE=<module folder> -DWORK=<scratch folder> -P PackModule.cmake
# Every file gets the same time and mode and the members go in in sorted
# order; zip -X leaves out owner and extra time fields: the bytes depend on
# the inputs only.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK})
file(COPY ${MESSAGE_FILE} DESTINATION ${WORK})
file(GLOB_RECURSE members RELATIVE ${WORK} ${WORK}/*)
list(SORT members)
foreach(member IN LISTS members)
  execute_process(COMMAND chmod 0644 ${WORK}/${member})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC touch -d "2024-01-01 00:00:00" ${WORK}/${member})
endforeach()
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -q -9 ${OUTPUT} ${members}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "zip failed packing ${OUTPUT}")
endif()
