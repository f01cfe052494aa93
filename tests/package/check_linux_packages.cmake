# The Linux packages, one step per test:
#   build      configure a package build for /usr with the given key, build it
#              and run cpack -G TGZ and cpack -G DEB; cpack refuses a source
#              package, and cpack -G DEB the outer build when it is not laid
#              out for /usr
#   contents   each package's file list: the module with its SONAME links,
#              the tool, the header, the CMake and pkg-config files, the
#              documentation, and nothing secret or internal; the Debian
#              control fields and files; the packaged module's dynamic section
#   installed  the .deb unpacked with dpkg-deb -x, a C host compiled and
#              linked against it and run, its token read back by the unpacked
#              tool with the key, a token of the tool's own read back, and
#              the consumer project built through the unpacked CMake package
#              and pkg-config file and run
#   lintian    lintian on the .deb: no errors, no warnings but the known ones
#
# -DSTEP, WORK_DIR, VERSION, SOVERSION, KEY_FILE, MAINTAINER, MULTIARCH, DPKG,
# DPKG_DEB, NM, READELF, and per step:
#   build: SOURCE_DIR, GENERATOR, MAKE_PROGRAM, BUILD_TYPE, C_COMPILER,
#          CXX_COMPILER, HARDWARE_AES, WERROR, CPACK, OUTER_BUILD_DIR, OUTER_LIBDIR
#   contents: BUILD_TYPE, MODULE_CHECK, WIPE_FUNCTION
#   installed: GENERATOR, MAKE_PROGRAM, BUILD_TYPE, C_COMPILER, CXX_COMPILER,
#              HOST_SOURCE, CONSUMER_SOURCE, CTEST, PKG_CONFIG
#   lintian: LINTIAN
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/key_text.cmake")

set(failures "")
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

# Runs a command that must succeed; its standard output in out_var.
function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}):\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(build_dir "${WORK_DIR}/build")
# The Debian package of a site (keyed) and the one to publish, by name.
set(site_deb_name pzorvix-site)
set(public_deb_name pzorvix)
set(deb_name "${site_deb_name}")
# The site's packages (keyed with KEY_FILE) and the packages to publish
# (unkeyed), from the same tree.
set(out_dir "${WORK_DIR}/packages")
set(public_dir "${WORK_DIR}/packages-public")

# The one package file of each kind the build step made.
function(find_package_file out_var pattern)
  file(GLOB found "${out_dir}/${pattern}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "want one ${pattern} in ${out_dir}, found ${count}: ${found}")
  endif()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# Configures `tree` with this build's generator, compilers and settings and
# with `key`, builds it and makes the site's packages in `site_dir`; then
# configures it unkeyed, builds again (the key block's unit and the link)
# and makes the packages to publish in `public_dir`.
function(make_packages tree key site_dir public_dir)
  set(options
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DCMAKE_INSTALL_PREFIX=/usr
    "-DPZORVIX_PACKAGE_MAINTAINER=${MAINTAINER}"
    -DPZORVIX_BUILD_TESTS=OFF -DPZORVIX_BUILD_EXAMPLES=OFF -DPZORVIX_BUILD_BENCH=OFF
    -DPZORVIX_BUILD_TOOLS=ON -DPZORVIX_BUILD_JAVA=ON)
  foreach(setting IN ITEMS HARDWARE_AES WERROR)
    if(NOT "${${setting}}" STREQUAL "")
      list(APPEND options "-DPZORVIX_${setting}=${${setting}}")
    endif()
  endforeach()
  run(out "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" ${options}
          "-DPZORVIX_MASTER_KEY_FILE=${key}")
  run(out "${CMAKE_COMMAND}" --build "${tree}")
  foreach(generator IN ITEMS TGZ DEB)
    run(out "${CPACK}" --config "${tree}/CPackConfig.cmake" -G ${generator} -B "${site_dir}")
  endforeach()
  file(COPY_FILE "${tree}/bin/pzorvix" "${site_dir}/pzorvix")
  run(out "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tree}" -DPZORVIX_MASTER_KEY_FILE=NONE)
  run(out "${CMAKE_COMMAND}" --build "${tree}")
  foreach(generator IN ITEMS TGZ DEB)
    run(out "${CPACK}" --config "${tree}/CPackConfig.cmake" -G ${generator} -B "${public_dir}")
  endforeach()
  file(COPY_FILE "${tree}/bin/libPzOrvix.so.${VERSION}" "${public_dir}/libPzOrvix.so.${VERSION}")
  file(REMOVE_RECURSE "${site_dir}/_CPack_Packages" "${public_dir}/_CPack_Packages")
endfunction()

if(STEP STREQUAL "build")
  # A fresh tree each time, or a file dropped from the install rules would
  # still be packaged from an earlier run.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${build_dir}" "${out_dir}" "${public_dir}")
  make_packages("${build_dir}" "${KEY_FILE}" "${out_dir}" "${public_dir}")
  find_package_file(tgz "PzOrvix-${VERSION}-Linux-*.tar.gz")
  find_package_file(deb "${deb_name}_${VERSION}_*.deb")

  # cpack refuses a module keyed with the build tree's development key.
  run(out "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build_dir}" -DPZORVIX_MASTER_KEY_FILE=GENERATE)
  execute_process(
    COMMAND "${CPACK}" --config "${build_dir}/CPackConfig.cmake" -G DEB -B "${WORK_DIR}/generated"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB made "${WORK_DIR}/generated/*.deb")
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(status EQUAL 0 OR made OR NOT said MATCHES "development key.*-DPZORVIX_MASTER_KEY_FILE=NONE")
    fail("cpack of a module keyed with a generated key: status ${status}, made '${made}', said:\n${out}${err}")
  endif()

  # No source package, which would take the source tree with whatever build
  # trees and key files lie in it.
  execute_process(
    COMMAND "${CPACK}" --config "${build_dir}/CPackSourceConfig.cmake" -B "${WORK_DIR}/source"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB made "${WORK_DIR}/source/*.tar*")
  if(status EQUAL 0 OR made OR NOT "${out}${err}" MATCHES "makes no source packages")
    fail("cpack of the source package: status ${status}, made '${made}', said:\n${out}${err}")
  endif()

  # A build laid out for another prefix cannot make the Debian package: its
  # library directory is not the multiarch one, and its tool would look for
  # the module in the wrong place.
  if(NOT OUTER_LIBDIR STREQUAL "lib/${MULTIARCH}")
    execute_process(
      COMMAND "${CPACK}" --config "${OUTER_BUILD_DIR}/CPackConfig.cmake" -G DEB
              -B "${WORK_DIR}/refused"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(GLOB made "${WORK_DIR}/refused/*.deb")
    if(status EQUAL 0 OR made OR NOT "${out}${err}" MATCHES "not lib/${MULTIARCH}.*CMAKE_INSTALL_PREFIX=/usr")
      fail("cpack -G DEB of a build for ${OUTER_LIBDIR}: status ${status}, made '${made}', said:\n${out}${err}")
    endif()
  endif()

elseif(STEP STREQUAL "contents")
# Both kinds of package: the site's and the one to publish.
foreach(package_kind IN ITEMS site public)
  if(package_kind STREQUAL "public")
    set(out_dir "${public_dir}")
  endif()
  set(deb_name "${${package_kind}_deb_name}")
  find_package_file(tgz "PzOrvix-${VERSION}-Linux-*.tar.gz")
  find_package_file(deb "${deb_name}_${VERSION}_*.deb")
  get_filename_component(tgz_top "${tgz}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "" tgz_top "${tgz_top}")

  set(libdir "lib/${MULTIARCH}")
  string(TOLOWER "${BUILD_TYPE}" config)
  # Every file each package holds, by path under the prefix, and nothing
  # else: a file added to the install rules has to be added here too. The
  # Debian package carries the manual page compressed.
  set(expected_files
    bin/pzorvix
    include/pzorvix.h
    include/pzorvix_version.h
    ${libdir}/libPzOrvix.so.${VERSION}
    ${libdir}/cmake/PzOrvix/PzOrvixConfig.cmake
    ${libdir}/cmake/PzOrvix/PzOrvixConfigVersion.cmake
    ${libdir}/cmake/PzOrvix/PzOrvixTargets.cmake
    ${libdir}/cmake/PzOrvix/PzOrvixTargets-${config}.cmake
    ${libdir}/pkgconfig/pzorvix.pc
    share/bash-completion/completions/pzorvix
    share/doc/pzorvix/README.md
    share/doc/pzorvix/LICENSE)
  if(package_kind STREQUAL "site")
    list(APPEND expected_files share/lintian/overrides/${deb_name})
  endif()
  # Debian's copyright file and changelog are in the directory named after
  # the Debian package.
  set(expected_tgz_files ${expected_files} share/man/man1/pzorvix.1
      share/doc/pzorvix/copyright share/doc/pzorvix/changelog.gz)
  set(expected_deb_files ${expected_files} share/man/man1/pzorvix.1.gz
      share/doc/${deb_name}/copyright share/doc/${deb_name}/changelog.gz)
  # Link, target.
  set(expected_links
    "${libdir}/libPzOrvix.so" "libPzOrvix.so.${SOVERSION}"
    "${libdir}/libPzOrvix.so.${SOVERSION}" "libPzOrvix.so.${VERSION}")
  set(executables bin/pzorvix)

  # Both listings are tar's: mode, owner/group, size, date, time, path and,
  # for a link, "-> target". Paths are made relative to the install prefix:
  # the archive's top directory, /usr in the Debian package.
  run(tgz_listing tar -tvzf "${tgz}")
  run(deb_listing "${DPKG_DEB}" --contents "${deb}")
  foreach(kind tgz deb)
    if(kind STREQUAL "tgz")
      set(top "${tgz_top}/")
    else()
      set(top "./usr/")
    endif()
    set(files "")
    set(links "")
    set(directories "")
    string(REGEX MATCHALL "[^\n]+" lines "${${kind}_listing}")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^(.)([^ ]+) +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +(.+)$")
        fail("${kind}: cannot read the listing line '${line}'")
        continue()
      endif()
      set(type "${CMAKE_MATCH_1}")
      set(mode "${CMAKE_MATCH_2}")
      set(owner "${CMAKE_MATCH_3}")
      set(path "${CMAKE_MATCH_4}")
      set(target "")
      if(path MATCHES "^(.+) -> (.+)$")
        set(path "${CMAKE_MATCH_1}")
        set(target "${CMAKE_MATCH_2}")
      endif()
      if(NOT owner STREQUAL "root/root")
        fail("${kind}: ${path} is owned by ${owner}, not root/root")
      endif()
      if(kind STREQUAL "deb" AND path MATCHES "^\\./usr/?$|^\\./$")
        continue()
      endif()
      string(LENGTH "${top}" top_length)
      string(SUBSTRING "${path}" 0 ${top_length} head)
      if(NOT head STREQUAL top)
        fail("${kind}: ${path} is outside ${top}")
        continue()
      endif()
      string(SUBSTRING "${path}" ${top_length} -1 path)
      string(REGEX REPLACE "/$" "" path "${path}")
      if(path STREQUAL "")
        continue()
      endif()

      # Nothing secret and nothing internal, whatever it is called.
      if(path MATCHES "(^|/)master\\.key$|\\.key$")
        fail("${kind}: key file ${path}")
      endif()
      if(path MATCHES "pzorvix_master_key\\.inc|(^|/)generated(/|$)")
        fail("${kind}: generated key header or its directory ${path}")
      endif()
      if(path MATCHES "\\.(h|hh|hpp|hxx|inc|ipp)$" AND NOT path MATCHES "^include/pzorvix(_version)?\\.h$")
        fail("${kind}: header other than the public ones: ${path}")
      endif()
      if(path MATCHES "(^|/)(src|token|cipher)(/|$)")
        fail("${kind}: source directory ${path}")
      endif()

      if(type STREQUAL "l")
        list(APPEND links "${path}" "${target}")
      elseif(type STREQUAL "-")
        list(APPEND files "${path}")
        if(path IN_LIST executables)
          set(want_mode "rwxr-xr-x")
        elseif(package_kind STREQUAL "site" AND path STREQUAL "${libdir}/libPzOrvix.so.${VERSION}")
          # The site's key: root and its group only (the postinst gives the
          # group).
          set(want_mode "rw-r-----")
        else()
          set(want_mode "rw-r--r--")
        endif()
        if(NOT mode STREQUAL want_mode)
          fail("${kind}: ${path} has mode ${mode}, expected ${want_mode}")
        endif()
      elseif(type STREQUAL "d")
        list(APPEND directories "${path}")
        if(NOT mode STREQUAL "rwxr-xr-x")
          fail("${kind}: directory ${path} has mode ${mode}")
        endif()
      else()
        fail("${kind}: ${path} is neither a file, a directory nor a symbolic link: '${line}'")
      endif()
    endforeach()

    set(distinct "${files}")
    list(REMOVE_DUPLICATES distinct)
    if(NOT distinct STREQUAL files)
      fail("${kind}: a file is listed twice: ${files}")
    endif()
    foreach(file IN LISTS expected_${kind}_files)
      if(NOT file IN_LIST files)
        fail("${kind}: no file ${file}")
      endif()
    endforeach()
    foreach(file IN LISTS files)
      if(NOT file IN_LIST expected_${kind}_files)
        fail("${kind}: unexpected file ${file}")
      endif()
    endforeach()

    set(want "${expected_links}")
    set(seen "")
    while(NOT want STREQUAL "")
      list(POP_FRONT want link target)
      list(APPEND seen "${link}")
      list(FIND links "${link}" at)
      if(at EQUAL -1)
        fail("${kind}: no link ${link} -> ${target}")
      else()
        math(EXPR at "${at} + 1")
        list(GET links ${at} got)
        if(NOT got STREQUAL target)
          fail("${kind}: ${link} -> ${got}, expected ${target}")
        endif()
      endif()
    endwhile()
    while(NOT links STREQUAL "")
      list(POP_FRONT links link target)
      if(NOT link IN_LIST seen)
        fail("${kind}: unexpected link ${link} -> ${target}")
      endif()
    endwhile()

    # Directories only as the parents of what the package holds.
    set(parents "")
    foreach(path IN LISTS expected_${kind}_files expected_links)
      cmake_path(GET path PARENT_PATH parent)
      while(NOT parent STREQUAL "")
        list(APPEND parents "${parent}")
        cmake_path(GET parent PARENT_PATH parent)
      endwhile()
    endforeach()
    foreach(directory IN LISTS directories)
      if(NOT directory IN_LIST parents)
        fail("${kind}: unexpected directory ${directory}")
      endif()
    endforeach()
  endforeach()

  # The control fields.
  run(arch "${DPKG}" --print-architecture)
  string(STRIP "${arch}" arch)
  set(expected Package "${deb_name}" Version "${VERSION}" Architecture "${arch}" Maintainer "${MAINTAINER}")
  # A site's package takes the place of the package to publish, and
  # provides it for what depends on it.
  if(package_kind STREQUAL "site")
    list(APPEND expected Conflicts pzorvix Replaces pzorvix Provides "pzorvix (= ${VERSION})")
  else()
    list(APPEND expected Conflicts "" Replaces "" Provides "")
  endif()
  while(NOT expected STREQUAL "")
    list(POP_FRONT expected field value)
    run(got "${DPKG_DEB}" --field "${deb}" ${field})
    string(STRIP "${got}" got)
    if(NOT got STREQUAL value)
      fail("deb: ${field} is '${got}', expected '${value}'")
    endif()
  endwhile()
  # Dependencies as dpkg-shlibdeps found them in the module and the tool:
  # the C library for both, OpenSSL's for the tool.
  run(depends "${DPKG_DEB}" --field "${deb}" Depends)
  foreach(dependency IN ITEMS "libc6 \\(>= [0-9.]+\\)" "libssl[0-9a-z]* \\(>= [0-9.]+\\)")
    if(NOT depends MATCHES "(^|, )${dependency}(,|\n|$)")
      fail("deb: Depends '${depends}' has no ${dependency}")
    endif()
  endforeach()
  run(description "${DPKG_DEB}" --field "${deb}" Description)
  if(NOT description MATCHES "^[^\n]+\n [^\n]+")
    fail("deb: Description has no synopsis and extended text: '${description}'")
  endif()
  # A site's package names its key by the key id, the package to publish
  # none; neither holds the key's text (checked below for every file).
  execute_process(COMMAND "${WORK_DIR}/packages/pzorvix" key-id --key-file "${KEY_FILE}"
                  OUTPUT_VARIABLE key_id OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "\n *" " " flat "${description}")
  if(package_kind STREQUAL "site" AND NOT flat MATCHES " key id ${key_id},")
    fail("deb (site): the Description does not name key id ${key_id}: '${description}'")
  elseif(package_kind STREQUAL "public" AND flat MATCHES "key id")
    fail("deb (public): the Description names a key: '${description}'")
  endif()

  set(control "${WORK_DIR}/control-${package_kind}")
  file(REMOVE_RECURSE "${control}")
  run(out "${DPKG_DEB}" --control "${deb}" "${control}")
  file(READ "${control}/shlibs" shlibs)
  if(NOT shlibs STREQUAL "libPzOrvix ${SOVERSION} pzorvix (>= ${VERSION})\n")
    fail("deb: shlibs is '${shlibs}'")
  endif()
  file(STRINGS "${control}/triggers" triggers)
  if(NOT "activate-noawait ldconfig" IN_LIST triggers)
    fail("deb: no ldconfig trigger: '${triggers}'")
  endif()
  if(NOT EXISTS "${control}/md5sums")
    fail("deb: no md5sums")
  endif()
  # The maintainer scripts: a site's own, which give the module its group
  # through dpkg-statoverride (the maintainer-scripts step runs them), or
  # CPack's, which run ldconfig.
  foreach(script postinst postrm)
    if(NOT EXISTS "${control}/${script}")
      fail("deb (${package_kind}): no ${script}")
      continue()
    endif()
    file(READ "${control}/${script}" text)
    if(package_kind STREQUAL "site" AND NOT text MATCHES "dpkg-statoverride")
      fail("deb (site): the ${script} sets no owner and mode of the module")
    elseif(package_kind STREQUAL "public" AND text MATCHES "statoverride|addgroup")
      fail("deb (public): the ${script} sets a group for an unkeyed module")
    endif()
  endforeach()

  # Unpacked: no file holds the key's text, and the packaged module is what
  # the module-file check asks of every build.
  pzorvix_key_text("${KEY_FILE}" key)
  set(unpacked "${WORK_DIR}/unpacked-${package_kind}")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}/tgz" "${unpacked}/deb")
  run(out tar -xzf "${tgz}" -C "${unpacked}/tgz")
  run(out "${DPKG_DEB}" --extract "${deb}" "${unpacked}/deb")
  foreach(kind tgz deb)
    file(GLOB_RECURSE extracted LIST_DIRECTORIES false "${unpacked}/${kind}/*")
    foreach(file IN LISTS extracted)
      if(IS_SYMLINK "${file}")
        continue()
      endif()
      pzorvix_file_holds_key("${file}" "${key}" holds)
      if(holds)
        file(RELATIVE_PATH name "${unpacked}/${kind}" "${file}")
        fail("${kind}: ${name} holds the master key's text")
      endif()
    endforeach()
  endforeach()
  unset(key)
  # The manual page is the same page in both.
  set(tgz_page "${unpacked}/tgz/${tgz_top}/share/man/man1/pzorvix.1")
  set(deb_page "${unpacked}/deb/usr/share/man/man1/pzorvix.1.gz")
  if(EXISTS "${tgz_page}" AND EXISTS "${deb_page}")
    run(page gzip -d -c "${deb_page}")
    file(READ "${tgz_page}" tgz_text)
    if(NOT page STREQUAL tgz_text)
      fail("deb: share/man/man1/pzorvix.1.gz is not the manual page of the .tar.gz")
    endif()
  endif()
  foreach(module IN ITEMS "${unpacked}/tgz/${tgz_top}/${libdir}/libPzOrvix.so.${VERSION}"
                          "${unpacked}/deb/usr/${libdir}/libPzOrvix.so.${VERSION}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" "-DMODULE=${module}" "-DNM=${NM}" "-DREADELF=${READELF}"
              -DSANITIZED= "-DWIPE_FUNCTION=${WIPE_FUNCTION}" -P "${MODULE_CHECK}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      fail("packaged module: ${out}${err}")
    endif()
  endforeach()

endforeach()

  # The published module, stamped with the site's key, is the site's
  # packaged module byte for byte, and the tool tells that it uses the key.
  set(libdir "usr/lib/${MULTIARCH}/libPzOrvix.so.${VERSION}")
  set(tool "${WORK_DIR}/unpacked-site/deb/usr/bin/pzorvix")
  set(stamped "${WORK_DIR}/stamped/libPzOrvix.so.${VERSION}")
  file(REMOVE_RECURSE "${WORK_DIR}/stamped")
  file(MAKE_DIRECTORY "${WORK_DIR}/stamped")
  run(out "${tool}" stamp --key-file "${KEY_FILE}" "${WORK_DIR}/unpacked-public/deb/${libdir}" "${stamped}")
  file(SHA256 "${stamped}" stamped_hash)
  file(SHA256 "${WORK_DIR}/unpacked-site/deb/${libdir}" site_hash)
  if(NOT stamped_hash STREQUAL site_hash)
    fail("the published package's module stamped with the site's key is not the site package's module")
  endif()
  run(out "${tool}" check --key-file "${KEY_FILE}" --library "${stamped}")
  execute_process(COMMAND "${tool}" check --key-file "${KEY_FILE}"
                          --library "${WORK_DIR}/unpacked-public/deb/${libdir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "no token")
    fail("the published package's module made a token: ${out}${err}")
  endif()

elseif(STEP STREQUAL "installed")
  find_package_file(deb "${deb_name}_${VERSION}_*.deb")
  set(root "${WORK_DIR}/root")
  file(REMOVE_RECURSE "${root}")
  run(out "${DPKG_DEB}" --extract "${deb}" "${root}")
  set(libdir "${root}/usr/lib/${MULTIARCH}")

  # A host built against the unpacked header and module, as on a system with
  # the package installed, which records the module by its SONAME.
  set(host "${WORK_DIR}/linked_host")
  run(out "${C_COMPILER}" -std=c99 -Wall -Wextra -Werror "-I${root}/usr/include" "${HOST_SOURCE}"
          "-L${libdir}" -lPzOrvix -o "${host}")
  run(dynamic "${READELF}" -d "${host}")
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libPzOrvix\\.so\\.${SOVERSION}\\]")
    fail("the linked host does not need libPzOrvix.so.${SOVERSION}:\n${dynamic}")
  endif()
  run(out "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" "${host}" SN-PACKAGE-0001)
  string(STRIP "${out}" host_token)

  # The unpacked tool finds the unpacked module from its own place, reads
  # the host's token with the build's key and makes one of its own.
  set(tool "${root}/usr/bin/pzorvix")
  run(out "${tool}" encode SN-PACKAGE-0002)
  string(STRIP "${out}" tool_token)
  set(cases "${host_token}" SN-PACKAGE-0001 "${tool_token}" SN-PACKAGE-0002)
  while(NOT cases STREQUAL "")
    list(POP_FRONT cases token serial)
    if(NOT token MATCHES "^[A-Za-z0-9+/]+$")
      fail("not a token: '${token}' (for ${serial})")
      continue()
    endif()
    run(out "${tool}" decode --key-file "${KEY_FILE}" "${token}")
    if(NOT out MATCHES "^[0-9]+\ttext\t${serial}\n$")
      fail("token of ${serial} reads as '${out}'")
    endif()
  endwhile()

  # A project built against the unpacked package through its CMake package
  # and through its pkg-config file, both of which find their prefix from
  # where they lie, and run.
  foreach(from IN ITEMS cmake pkg-config)
    if(from STREQUAL "pkg-config" AND NOT PKG_CONFIG)
      fail("no pkg-config to build the consumer with")
      continue()
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${libdir}/pkgconfig" PKG_CONFIG_LIBDIR=
              "${CTEST}" --build-and-test "${CONSUMER_SOURCE}" "${WORK_DIR}/consumer/${from}"
              --build-generator "${GENERATOR}" --build-makeprogram "${MAKE_PROGRAM}"
              --build-project PzOrvixConsumer
              --build-options "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
                "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DPZORVIX_FROM=${from}"
                "-DPZORVIX_EXPECTED_PREFIX=${root}/usr" "-DCMAKE_PREFIX_PATH=${root}/usr"
                "-DPKG_CONFIG_EXECUTABLE=${PKG_CONFIG}"
              --test-command "${CTEST}" --output-on-failure --no-tests=error
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      fail("the consumer through ${from} (${status}):\n${out}")
    endif()
  endforeach()

elseif(STEP STREQUAL "maintainer-scripts")
  # The site package's postinst and postrm, run with the commands they call
  # replaced by ones that log their arguments: the group made once and kept,
  # the module's override added once and removed with the module, the site
  # user added to the group when the package names one and it exists. The
  # cases run in order on one state: the purge follows the removal.
  find_package_file(deb "${deb_name}_${VERSION}_*.deb")
  set(control "${WORK_DIR}/scripts/control")
  set(bin "${WORK_DIR}/scripts/bin")
  set(log "${WORK_DIR}/scripts/log")
  file(REMOVE_RECURSE "${WORK_DIR}/scripts")
  file(MAKE_DIRECTORY "${bin}")
  run(out "${DPKG_DEB}" --control "${deb}" "${control}")
  # getent knows the group once addgroup made it, and the user "host"; the
  # override is listed once it was added.
  function(stub name body)
    file(WRITE "${bin}/${name}" "#!/bin/sh\necho \"${name} $*\" >> \"$LOG\"\n${body}\n")
    file(CHMOD "${bin}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endfunction()
  stub(getent [=[
if [ "$1" = group ] && [ -e "$STATE/group" ]; then echo pzorvix:x:999:; exit 0; fi
if [ "$1" = passwd ] && [ "$2" = host ]; then echo host:x:1000:; exit 0; fi
exit 2]=])
  stub(addgroup [=[touch "$STATE/group"]=])
  stub(delgroup [=[rm -f "$STATE/group"]=])
  stub(adduser ":")
  stub(dpkg-statoverride [=[
case $1 in
--list) [ -e "$STATE/override" ] ;;
--update) touch "$STATE/override" ;;
--remove) rm -f "$STATE/override" ;;
esac]=])
  set(module "/usr/lib/${MULTIARCH}/libPzOrvix.so.${VERSION}")
  function(script name)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "PATH=${bin}:/usr/bin:/bin" "LOG=${log}"
              "STATE=${WORK_DIR}/scripts" sh -e "${control}/${name}" ${ARGN}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      fail("${name} ${ARGN} failed (${status}): ${out}")
    endif()
    set(failures "${failures}" PARENT_SCOPE)
  endfunction()
  # name | arguments | the commands it must run, in order, separated by ","
  set(cases
    "postinst|configure|getent group pzorvix,addgroup --quiet --system pzorvix,dpkg-statoverride --list ${module},dpkg-statoverride --update --add root pzorvix 0640 ${module}"
    "postinst|configure 1.0.0|getent group pzorvix,dpkg-statoverride --list ${module}"
    "postrm|remove|dpkg-statoverride --list ${module},dpkg-statoverride --remove ${module}"
    "postrm|purge|dpkg-statoverride --list ${module}"
    "postrm|upgrade 1.0.0|")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case};")
    list(GET fields 0 name)
    list(GET fields 1 arguments)
    list(GET fields 2 want)
    string(REPLACE " " ";" arguments "${arguments}")
    file(REMOVE "${log}")
    file(TOUCH "${log}")
    script(${name} ${arguments})
    file(STRINGS "${log}" got)
    list(JOIN got "," got_text)
    if(NOT got_text STREQUAL want)
      fail("${name} ${arguments}: ran\n    ${got_text}\n  want\n    ${want}")
    endif()
  endforeach()
  # A package made for the site user "host" adds it to the group.
  file(READ "${control}/postinst" text)
  string(REPLACE "site_user=\n" "site_user=host\n" text "${text}")
  file(WRITE "${control}/postinst-host" "${text}")
  file(REMOVE "${WORK_DIR}/scripts/group" "${WORK_DIR}/scripts/override" "${log}")
  script(postinst-host configure)
  file(STRINGS "${log}" got)
  if(NOT "adduser --quiet host pzorvix" IN_LIST got)
    fail("postinst with a site user did not add it to the group: ${got}")
  endif()

elseif(STEP STREQUAL "reproducible")
  # A second build of the same source, key and toolchain, in a tree at
  # another path, at another time and under another umask (the test runs
  # the build step under 022 and this one under 077): every package, the
  # tool, the manual page and both modules are the same bytes.
  set(second "${WORK_DIR}/again/at another path")
  file(REMOVE_RECURSE "${WORK_DIR}/again")
  file(MAKE_DIRECTORY "${second}/packages" "${second}/packages-public")
  make_packages("${second}/build" "${KEY_FILE}" "${second}/packages" "${second}/packages-public")
  set(compared 0)
  foreach(dir IN ITEMS packages packages-public)
    file(GLOB first_files RELATIVE "${WORK_DIR}/${dir}" "${WORK_DIR}/${dir}/*")
    file(GLOB second_files RELATIVE "${second}/${dir}" "${second}/${dir}/*")
    if(NOT first_files STREQUAL second_files OR first_files STREQUAL "")
      fail("${dir}: the two builds made '${first_files}' and '${second_files}'")
    endif()
    foreach(file IN LISTS first_files)
      file(SHA256 "${WORK_DIR}/${dir}/${file}" first_hash)
      file(SHA256 "${second}/${dir}/${file}" second_hash)
      math(EXPR compared "${compared} + 1")
      if(NOT first_hash STREQUAL second_hash)
        fail("${dir}/${file} differs between the two builds")
      endif()
    endforeach()
  endforeach()
  message(STATUS "${compared} files the same from both builds")

elseif(STEP STREQUAL "lintian")
  # The warnings that remain, each explained in docs/packages.md: one
  # package holds the library with its link-time name (the first two);
  # CPack's own postinst and postrm, which the package to publish keeps, run
  # ldconfig beside the trigger (the third).
  set(known_warnings
    package-name-doesnt-match-sonames
    link-to-shared-library-in-wrong-package
    maintscript-calls-ldconfig)
  foreach(package_kind IN ITEMS site public)
  if(package_kind STREQUAL "public")
    set(out_dir "${public_dir}")
  endif()
  set(deb_name "${${package_kind}_deb_name}")
  find_package_file(deb "${deb_name}_${VERSION}_*.deb")
  execute_process(COMMAND "${LINTIAN}" --allow-root "${deb}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^E: ")
      fail("lintian: ${line}")
    elseif(line MATCHES "^W: [^:]+: ([^ ]+)")
      if(NOT CMAKE_MATCH_1 IN_LIST known_warnings)
        fail("lintian, a warning the README does not list: ${line}")
      endif()
    endif()
  endforeach()
  if(NOT status EQUAL 0 AND NOT failures)
    fail("lintian failed (${status}): ${out}${err}")
  endif()
  message(STATUS "lintian (${package_kind}):\n${out}")
  endforeach()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Linux packages:\n  ${text}")
endif()
