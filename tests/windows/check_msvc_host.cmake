# Builds msvc_host.c the way an MSVC project uses PzOrvix, without MSVC:
# clang in MSVC mode compiles it against the public header, lld-link links
# it against PzOrvix.lib and a kernel32.lib made from a .def, with its own
# entry point and no C runtime. The program runs under Wine beside the DLL,
# and its token is read back with the build's key.
#   -DWORK=dir -DSOURCE=msvc_host.c -DKERNEL32_DEF=msvc_kernel32.def
#   -DINCLUDE_DIR=dir [-DVERSION_INCLUDE_DIR=dir] -DIMPLIB=PzOrvix.lib -DDLL=PzOrvix.dll
#   -DCLANG=clang-14 -DLLD_LINK=lld-link -DDLLTOOL=llvm-dlltool -DOBJDUMP=objdump
#   -DBITS=64|32 -DEMULATOR=wine -DPYTHON=python3 -DREADER=reader.py -DKEY_FILE=master.key
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${what} failed (${status}):\n${command}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(BITS EQUAL 32)
  set(target i686-pc-windows-msvc)
  set(machine x86)
  set(dlltool_machine i386)
else()
  set(target x86_64-pc-windows-msvc)
  set(machine x64)
  set(dlltool_machine i386:x86-64)
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# kernel32.lib: x86 callers reference the decorated stdcall names, which
# -k maps to the plain exports; x86-64 has no decoration at all.
file(READ "${KERNEL32_DEF}" def)
if(NOT BITS EQUAL 32)
  string(REGEX REPLACE "@[0-9]+" "" def "${def}")
endif()
file(WRITE "${WORK}/kernel32.def" "${def}")
run("llvm-dlltool kernel32.lib" "${DLLTOOL}" -m ${dlltool_machine} -k -d "${WORK}/kernel32.def"
    -l "${WORK}/kernel32.lib")

# No system headers: the host declares what it calls from KERNEL32, and
# clang's own stdint.h serves the public header.
set(include_flags "")
foreach(dir IN ITEMS "${INCLUDE_DIR}" ${VERSION_INCLUDE_DIR})
  list(APPEND include_flags -I "${dir}")
endforeach()
run("clang in MSVC mode" "${CLANG}" --target=${target} -ffreestanding -fno-builtin -O2
    -Wall -Wextra -Werror ${include_flags} -c "${SOURCE}" -o "${WORK}/msvc_host.obj")
run("lld-link" "${LLD_LINK}" /nologo /machine:${machine} /subsystem:console /entry:HostEntry
    /nodefaultlib "/out:${WORK}/msvc_host.exe" "${WORK}/msvc_host.obj" "${IMPLIB}"
    "${WORK}/kernel32.lib")

# The program imports the export by its plain name from PzOrvix.dll.
run("objdump -p msvc_host.exe" "${OBJDUMP}" -p "${WORK}/msvc_host.exe")
if(NOT run_output MATCHES "\tDLL Name: PzOrvix\\.dll\n[^\n]*\n\t[0-9a-fA-F]+\t +[0-9]+ +PZ_Orvix_EncryptoSN\n")
  message(FATAL_ERROR "msvc_host.exe does not import PZ_Orvix_EncryptoSN from PzOrvix.dll:\n"
                      "${run_output}")
endif()

file(COPY "${DLL}" DESTINATION "${WORK}")
execute_process(COMMAND ${EMULATOR} "${WORK}/msvc_host.exe" WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# execute_process gives Windows line ends as LF.
if(NOT status EQUAL 0 OR NOT out MATCHES "^token ([A-Za-z0-9+/]+)\r?\n$")
  message(FATAL_ERROR "msvc_host.exe: status ${status}, output '${out}' ${err}")
endif()
set(token "${CMAKE_MATCH_1}")
string(LENGTH "${token}" length)
if(NOT length EQUAL 64)
  message(FATAL_ERROR "msvc_host.exe: token of ${length} characters: ${token}")
endif()

# The read-back needs Python with the cryptography package; Debian's python3
# has it where the one on PATH may not.
set(reader_python "")
foreach(candidate IN ITEMS "${PYTHON}" /usr/bin/python3)
  if(candidate AND EXISTS "${candidate}")
    execute_process(COMMAND "${candidate}" -c "import cryptography" RESULT_VARIABLE status
                    OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(reader_python "${candidate}")
      break()
    endif()
  endif()
endforeach()
if(NOT reader_python)
  message(FATAL_ERROR "no python3 with the cryptography package to read the token back")
endif()
run("reader.py" "${reader_python}" "${READER}" "${KEY_FILE}" "${token}")
if(NOT run_output MATCHES "^[0-9]+\ttext\tSN-0001\n$")
  message(FATAL_ERROR "reader.py on the token of msvc_host.exe: '${run_output}'")
endif()
message(STATUS "msvc_host.exe (${target}, linked with ${IMPLIB}): token ${token} reads back as SN-0001")
