# Packs the Java reader's jar OUT from the classes in IN (the jar add_jar
# made) with the JDK's jar tool JAR, the same bytes on every build of the
# same sources by the same JDK: the entries in sorted order (the classes,
# no directory entries), each dated EPOCH (seconds since 1970), a manifest
# of fixed content, and VERSION as the module's version. WORK is a
# directory of its own, emptied first.
cmake_minimum_required(VERSION 3.25)
foreach(name IN ITEMS IN OUT WORK JAR EPOCH VERSION)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "jar.cmake: -D${name} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/classes")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${IN}"
                WORKING_DIRECTORY "${WORK}/classes" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "jar.cmake: cannot unpack ${IN} (${status})")
endif()
# add_jar's manifest names the JDK that made it; this jar has its own.
file(REMOVE_RECURSE "${WORK}/classes/META-INF")
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${WORK}/classes" "${WORK}/classes/*")
list(SORT entries)
if(NOT "module-info.class" IN_LIST entries)
  message(FATAL_ERROR "jar.cmake: ${IN} holds no module-info.class")
endif()
set(arguments "")
foreach(entry IN LISTS entries)
  list(APPEND arguments -C classes "${entry}")
endforeach()

file(WRITE "${WORK}/manifest" "Implementation-Title: PzOrvix reader
Implementation-Version: ${VERSION}
Implementation-Vendor: The PzOrvix developers
")
# string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set; jar
# writes that instant as the UTC time of day, whatever the builder's zone.
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(
  COMMAND "${JAR}" --create "--file=${WORK}/out.jar" "--date=${date}" "--manifest=${WORK}/manifest"
          "--module-version=${VERSION}" ${arguments}
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "jar.cmake: jar --create failed (${status}): ${out}")
endif()
file(RENAME "${WORK}/out.jar" "${OUT}")
file(REMOVE_RECURSE "${WORK}")
