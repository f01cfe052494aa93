# Runs the build's key-file check on one file: -DSOURCE_DIR=... -DKEY_FILE=...
cmake_minimum_required(VERSION 3.25)
include("${SOURCE_DIR}/cmake/PzOrvixMasterKey.cmake")
pzorvix_read_key_file("${KEY_FILE}" hex)
message("accepted")
