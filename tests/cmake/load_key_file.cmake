# Runs the build's key-file check on one file: -DSOURCE_DIR=... -DKEY_FILE=...
# Prints "accepted" and the digits it read: the key of the test tables is
# the published 000102...0f, never a real one.
cmake_minimum_required(VERSION 3.25)
include("${SOURCE_DIR}/cmake/PzOrvixMasterKey.cmake")
pzorvix_read_key_file("${KEY_FILE}" hex)
if(hex STREQUAL "000102030405060708090a0b0c0d0e0f")
  message("accepted ${hex}")
else()
  message("accepted another key")
endif()
