"""The Linux packages as the README says to make them, one class per CTest test.

A build of their own configured for /usr with the tests' key, cpack -G TGZ
and -G DEB; then what each package holds, the Debian package unpacked and
used, its maintainer scripts run, a second build compared byte for byte, and
lintian. The settings of the build running the tests come as PZORVIX_*
environment variables (tests/package/CMakeLists.txt), read with
pzorvix_testlib's setting().

  TestBuild              package_linux_build: the site's packages (keyed) and
                         the packages to publish (unkeyed); cpack refuses a
                         development key, a source package, and -G DEB of the
                         outer build when it is not laid out for /usr
  TestContents           package_linux_contents: each package's members and
                         their modes and owners, the Debian control fields
                         and files, no file holding the key's text, the
                         packaged module's dynamic section, the published
                         module stamped into the site's
  TestInstalled          package_deb_installed: the .deb unpacked, a C host
                         linked against it and run, tokens read back by the
                         unpacked tool, the consumer project built through
                         the CMake package and the pkg-config file
  TestMaintainerScripts  package_deb_maintainer_scripts: the site package's
                         postinst and postrm with the commands they call logged
  TestReproducible       package_linux_reproducible: a second build, every
                         file of both package directories the same bytes
  TestLintian            package_deb_lintian: no errors, no warnings but the
                         known ones

The package directories may hold other packages of the same tree: each
check finds the pzorvix packages by their names.
"""
import functools
import glob
import gzip
import hashlib
import os
import posixpath
import re
import shutil
import subprocess
import sys

import pytest
from pzorvix_testlib import only_where, setting

VERSION = setting("VERSION")
SOVERSION = setting("SOVERSION")
MULTIARCH = setting("MULTIARCH")
KEY_FILE = setting("KEY_FILE")
WORK = setting("WORK")
BUILD_DIR = os.path.join(WORK, "build")
# The site's packages (keyed with KEY_FILE) and the packages to publish
# (unkeyed), from the same tree; the Debian package of each by name.
PACKAGE_DIRS = {"site": os.path.join(WORK, "packages"),
                "public": os.path.join(WORK, "packages-public")}
DEB_NAMES = {"site": "pzorvix-site", "public": "pzorvix"}
KINDS = sorted(PACKAGE_DIRS)
ARCHIVES = ("tgz", "deb")
LIBDIR = f"lib/{MULTIARCH}"
MODULE = f"libPzOrvix.so.{VERSION}"
# The tool of the site's build, beside its packages.
SITE_TOOL = os.path.join(PACKAGE_DIRS["site"], "pzorvix")


def run(command, what=None, env=None):
    """Runs a command that must succeed; its standard output."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, check=False)
    assert result.returncode == 0, f"{what or command[0]} failed ({result.returncode}): " \
        f"{command}\n{result.stdout}{result.stderr}"
    return result.stdout


def attempt(command):
    """Runs a command that may fail: its status, output and error output."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            check=False)
    return result.returncode, result.stdout, result.stderr


def assert_none(found, what):
    """Fails, naming every one, if anything was found."""
    assert not found, f"{what}:\n  " + "\n  ".join(found)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def package_file(kind, archive):
    """The one package of the kind (site, public) and archive (tgz, deb)."""
    directory = PACKAGE_DIRS[kind]
    pattern = f"PzOrvix-{VERSION}-Linux-*.tar.gz" if archive == "tgz" else \
        f"{DEB_NAMES[kind]}_{VERSION}_*.deb"
    found = glob.glob(os.path.join(directory, pattern))
    assert len(found) == 1, f"want one {pattern} in {directory}, found {found}"
    return found[0]


def tgz_top(kind):
    """The .tar.gz's top directory, the install prefix in it."""
    return re.sub(r"\.tar\.gz$", "", os.path.basename(package_file(kind, "tgz")))


def key_text():
    """The key of KEY_FILE as lower-case hex digits."""
    with open(KEY_FILE, encoding="ascii") as handle:
        line = next((line for line in handle if re.search("[0-9A-Fa-f]", line)), "")
    key = line.strip().lower()
    assert re.fullmatch("[0-9a-f]+", key), f"KEY_FILE {KEY_FILE} holds no key to look for"
    return key


def make_packages(tree, site_dir, public_dir):
    """Configures `tree` with this build's generator, compilers and settings
    and the key, builds it and makes the site's packages in `site_dir`; then
    configures it unkeyed, builds again (the key block's unit and the link)
    and makes the packages to publish in `public_dir`."""
    cmake, cpack = setting("CMAKE"), setting("CPACK")
    options = ["-G", setting("GENERATOR"), f"-DCMAKE_MAKE_PROGRAM={setting('MAKE_PROGRAM')}",
               f"-DCMAKE_BUILD_TYPE={setting('BUILD_TYPE')}",
               f"-DCMAKE_C_COMPILER={setting('C_COMPILER')}",
               f"-DCMAKE_CXX_COMPILER={setting('CXX_COMPILER')}",
               "-DCMAKE_INSTALL_PREFIX=/usr",
               f"-DPZORVIX_PACKAGE_MAINTAINER={setting('MAINTAINER')}",
               "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF",
               "-DPZORVIX_BUILD_BENCH=OFF", "-DPZORVIX_BUILD_TOOLS=ON",
               "-DPZORVIX_BUILD_JAVA=ON"]
    for name in ("HARDWARE_AES", "WERROR"):
        if setting(name):
            options.append(f"-DPZORVIX_{name}={setting(name)}")
    # Beside the packages, the site's tool and the module to publish.
    for key, directory, product in ((KEY_FILE, site_dir, "pzorvix"), ("NONE", public_dir, MODULE)):
        os.makedirs(directory, exist_ok=True)
        run([cmake, "-S", setting("SOURCE"), "-B", tree, *options,
             f"-DPZORVIX_MASTER_KEY_FILE={key}"])
        run([cmake, "--build", tree])
        for generator in ("TGZ", "DEB"):
            run([cpack, "--config", os.path.join(tree, "CPackConfig.cmake"), "-G", generator,
                 "-B", directory])
        shutil.copy(os.path.join(tree, "bin", product), os.path.join(directory, product))
        shutil.rmtree(os.path.join(directory, "_CPack_Packages"))


def refused(command, made_pattern, said, collapse=False):
    """A cpack run that must fail, make nothing that matches made_pattern
    and say what matches the regular expression `said`."""
    status, out, err = attempt(command)
    made = glob.glob(made_pattern)
    text = " ".join((out + err).split()) if collapse else out + err
    assert status != 0 and not made and re.search(said, text, re.DOTALL), \
        f"{command}: status {status}, made {made}, said:\n{out}{err}"


class TestBuild:
    """package_linux_build, under the umask 022."""

    @pytest.fixture(scope="class")
    def packages(self):
        # A fresh tree each time, or a file dropped from the install rules
        # would still be packaged from an earlier run.
        fresh(WORK)
        make_packages(BUILD_DIR, PACKAGE_DIRS["site"], PACKAGE_DIRS["public"])

    @pytest.mark.parametrize("archive", ARCHIVES)
    def test_site_package_made(self, packages, archive):
        package_file("site", archive)

    def test_refuses_a_development_key(self, packages):
        run([setting("CMAKE"), "-S", setting("SOURCE"), "-B", BUILD_DIR,
             "-DPZORVIX_MASTER_KEY_FILE=GENERATE"])
        refused([setting("CPACK"), "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-G", "DEB", "-B", os.path.join(WORK, "generated")],
                os.path.join(WORK, "generated", "*.deb"),
                "development key.*-DPZORVIX_MASTER_KEY_FILE=NONE", collapse=True)

    def test_refuses_a_source_package(self, packages):
        """It would take the source tree with whatever build trees and key
        files lie in it."""
        refused([setting("CPACK"), "--config", os.path.join(BUILD_DIR, "CPackSourceConfig.cmake"),
                 "-B", os.path.join(WORK, "source")],
                os.path.join(WORK, "source", "*.tar*"), "makes no source packages")

    @only_where(setting("OUTER_LIBDIR") != LIBDIR)  # a build running the tests laid out otherwise
    def test_refuses_a_deb_of_another_layout(self, packages):
        """A build laid out for another prefix: its library directory is not
        the multiarch one, and its tool would look for the module in the
        wrong place."""
        refused([setting("CPACK"), "--config",
                 os.path.join(setting("OUTER_BUILD_DIR"), "CPackConfig.cmake"),
                 "-G", "DEB", "-B", os.path.join(WORK, "refused")],
                os.path.join(WORK, "refused", "*.deb"),
                f"not {re.escape(LIBDIR)}.*CMAKE_INSTALL_PREFIX=/usr")


# Every file each package holds, by path under the prefix, and nothing else:
# a file added to the install rules has to be added here too.
COMMON_FILES = [
    "bin/pzorvix",
    "include/pzorvix.h",
    "include/pzorvix_version.h",
    f"{LIBDIR}/{MODULE}",
    f"{LIBDIR}/cmake/PzOrvix/PzOrvixConfig.cmake",
    f"{LIBDIR}/cmake/PzOrvix/PzOrvixConfigVersion.cmake",
    f"{LIBDIR}/cmake/PzOrvix/PzOrvixTargets.cmake",
    f"{LIBDIR}/cmake/PzOrvix/PzOrvixTargets-{setting('BUILD_TYPE').lower()}.cmake",
    f"{LIBDIR}/pkgconfig/pzorvix.pc",
    "share/bash-completion/completions/pzorvix",
    "share/doc/pzorvix/README.md",
    "share/doc/pzorvix/LICENSE",
]
EXECUTABLES = ["bin/pzorvix"]
# Link, target.
LINKS = {f"{LIBDIR}/libPzOrvix.so": f"libPzOrvix.so.{SOVERSION}",
         f"{LIBDIR}/libPzOrvix.so.{SOVERSION}": MODULE}


def expected_files(kind, archive):
    """The Debian package carries the manual page compressed, and Debian's
    copyright file and changelog in the directory named after the package;
    the site's package its lintian overrides."""
    files = list(COMMON_FILES)
    if kind == "site":
        files.append(f"share/lintian/overrides/{DEB_NAMES[kind]}")
    doc = "pzorvix" if archive == "tgz" else DEB_NAMES[kind]
    page = "share/man/man1/pzorvix.1" + (".gz" if archive == "deb" else "")
    return files + [page, f"share/doc/{doc}/copyright", f"share/doc/{doc}/changelog.gz"]


def expected_mode(kind, path):
    if path in EXECUTABLES:
        return "rwxr-xr-x"
    if kind == "site" and path == f"{LIBDIR}/{MODULE}":
        # The site's key: root and its group only (the postinst gives the group).
        return "rw-r-----"
    return "rw-r--r--"


# What no package holds, whatever it is called: (what, pattern on the path).
FORBIDDEN = [
    ("key file", r"(^|/)master\.key$|\.key$"),
    ("generated key header or its directory", r"pzorvix_master_key\.inc|(^|/)generated(/|$)"),
    ("header other than the public ones",
     r"^(?!include/pzorvix(_version)?\.h$).*\.(h|hh|hpp|hxx|inc|ipp)$"),
    ("source directory", r"(^|/)(src|token|cipher)(/|$)"),
]
LISTING_LINE = re.compile(r"^(.)([^ ]+) +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +(.+)$")


@functools.cache
def listing(kind, archive):
    """tar's listing of the package (mode, owner/group, size, date, time,
    path and, for a link, "-> target"), read: its files, links (path:
    target) and directories by path under the install prefix (the archive's
    top directory, /usr in the Debian package), and what is wrong with its
    lines."""
    package = package_file(kind, archive)
    if archive == "tgz":
        text, top = run(["tar", "-tvzf", package]), tgz_top(kind) + "/"
    else:
        text, top = run([setting("DPKG_DEB"), "--contents", package]), "./usr/"
    files, links, directories, wrong = [], {}, [], []
    for line in text.splitlines():
        match = LISTING_LINE.match(line)
        if not match:
            wrong.append(f"cannot read the listing line '{line}'")
            continue
        kind_letter, mode, owner, path = match.groups()
        target = ""
        link = re.match(r"^(.+) -> (.+)$", path)
        if link:
            path, target = link.groups()
        if owner != "root/root":
            wrong.append(f"{path} is owned by {owner}, not root/root")
        if archive == "deb" and re.match(r"^\./usr/?$|^\./$", path):
            continue
        if not path.startswith(top):
            wrong.append(f"{path} is outside {top}")
            continue
        path = path[len(top):].rstrip("/")
        if not path:
            continue
        wrong += [f"{what}: {path}" for what, pattern in FORBIDDEN if re.search(pattern, path)]
        if kind_letter == "l":
            links.setdefault(path, []).append(target)
        elif kind_letter == "-":
            files.append(path)
            want = expected_mode(kind, path)
            if mode != want:
                wrong.append(f"{path} has mode {mode}, expected {want}")
        elif kind_letter == "d":
            directories.append(path)
            if mode != "rwxr-xr-x":
                wrong.append(f"directory {path} has mode {mode}")
        else:
            wrong.append(f"{path} is neither a file, a directory nor a symbolic link: '{line}'")
    return files, links, directories, wrong


@functools.cache
def unpacked(kind):
    """The package's .tar.gz and .deb unpacked: the directory of each."""
    root = fresh(os.path.join(WORK, f"unpacked-{kind}"))
    tgz, deb = os.path.join(root, "tgz"), os.path.join(root, "deb")
    os.makedirs(tgz)
    os.makedirs(deb)
    run(["tar", "-xzf", package_file(kind, "tgz"), "-C", tgz])
    run([setting("DPKG_DEB"), "--extract", package_file(kind, "deb"), deb])
    return {"tgz": os.path.join(tgz, tgz_top(kind)), "deb": os.path.join(deb, "usr"), "root": root}


@functools.cache
def control(kind):
    """The Debian package's control files, extracted."""
    directory = os.path.join(WORK, f"control-{kind}")
    shutil.rmtree(directory, ignore_errors=True)
    run([setting("DPKG_DEB"), "--control", package_file(kind, "deb"), directory])
    return directory


def field(kind, name):
    return run([setting("DPKG_DEB"), "--field", package_file(kind, "deb"), name])


# The control fields: (kind, field, value). A site's package takes the place
# of the package to publish, and provides it for what depends on it.
def control_fields():
    arch = run([setting("DPKG"), "--print-architecture"]).strip()
    for kind in KINDS:
        site = kind == "site"
        yield from [(kind, "Package", DEB_NAMES[kind]), (kind, "Version", VERSION),
                    (kind, "Architecture", arch), (kind, "Maintainer", setting("MAINTAINER")),
                    (kind, "Conflicts", "pzorvix" if site else ""),
                    (kind, "Replaces", "pzorvix" if site else ""),
                    (kind, "Provides", f"pzorvix (= {VERSION})" if site else "")]


CONTROL_FIELDS = list(control_fields())
# Dependencies as dpkg-shlibdeps found them in the module and the tool: the
# C library for both, OpenSSL's for the tool.
DEPENDENCIES = [r"libc6 \(>= [0-9.]+\)", r"libssl[0-9a-z]* \(>= [0-9.]+\)"]
CASES = [(kind, archive) for kind in KINDS for archive in ARCHIVES]
CASE_IDS = [f"{kind}-{archive}" for kind, archive in CASES]


class TestContents:
    """package_linux_contents: the site's package and the one to publish."""

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_listing_lines(self, kind, archive):
        """Owners, modes, kinds, paths under the prefix, nothing secret and
        nothing internal."""
        assert_none(listing(kind, archive)[3], f"{kind} {archive}")

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_files(self, kind, archive):
        files = listing(kind, archive)[0]
        want = expected_files(kind, archive)
        assert_none(sorted(set(path for path in files if files.count(path) > 1)),
                    "files listed twice")
        assert_none([path for path in want if path not in files], "missing files")
        assert_none([path for path in files if path not in want], "unexpected files")

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_links(self, kind, archive):
        links = listing(kind, archive)[1]
        assert {path: targets[0] for path, targets in links.items()
                if path in LINKS} == LINKS, "missing or wrong links"
        assert {path: targets for path, targets in links.items() if path not in LINKS} == {}, \
            "unexpected links"

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_directories_only_parents(self, kind, archive):
        parents = set()
        for path in expected_files(kind, archive) + list(LINKS):
            path = posixpath.dirname(path)
            while path:
                parents.add(path)
                path = posixpath.dirname(path)
        assert_none([path for path in listing(kind, archive)[2] if path not in parents],
                    "unexpected directories")

    @pytest.mark.parametrize("kind,name,value", CONTROL_FIELDS,
                             ids=[f"{kind}-{name}" for kind, name, _ in CONTROL_FIELDS])
    def test_control_field(self, kind, name, value):
        assert field(kind, name).strip() == value

    @pytest.mark.parametrize("kind", KINDS)
    @pytest.mark.parametrize("dependency", DEPENDENCIES)
    def test_depends(self, kind, dependency):
        depends = field(kind, "Depends")
        assert re.search(rf"(^|, ){dependency}(,|\n|$)", depends), depends

    @pytest.mark.parametrize("kind", KINDS)
    def test_description(self, kind):
        """A synopsis and extended text; a site's package names its key by
        the key id, the package to publish none (neither holds the key's
        text: test_no_file_holds_the_key)."""
        description = field(kind, "Description")
        assert re.match(r"^[^\n]+\n [^\n]+", description), description
        flat = re.sub(r"\n *", " ", description)
        if kind == "site":
            key_id = run([SITE_TOOL, "key-id", "--key-file", KEY_FILE]).strip()
            assert f" key id {key_id}," in flat, f"no key id {key_id}: {description}"
        else:
            assert "key id" not in flat, description

    @pytest.mark.parametrize("kind", KINDS)
    def test_control_files(self, kind):
        directory = control(kind)
        assert read(os.path.join(directory, "shlibs")).decode() == \
            f"libPzOrvix {SOVERSION} pzorvix (>= {VERSION})\n"
        with open(os.path.join(directory, "triggers"), encoding="utf-8") as handle:
            assert "activate-noawait ldconfig" in handle.read().splitlines()
        assert os.path.exists(os.path.join(directory, "md5sums"))

    @pytest.mark.parametrize("kind", KINDS)
    @pytest.mark.parametrize("script", ["postinst", "postrm"])
    def test_maintainer_script(self, kind, script):
        """A site's own, which give the module its group through
        dpkg-statoverride (TestMaintainerScripts runs them), or CPack's,
        which run ldconfig."""
        path = os.path.join(control(kind), script)
        assert os.path.exists(path), f"no {script}"
        text = read(path).decode()
        if kind == "site":
            assert "dpkg-statoverride" in text, f"the {script} sets no owner and mode of the module"
        else:
            assert not re.search("statoverride|addgroup", text), \
                f"the {script} sets a group for an unkeyed module"

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_no_file_holds_the_key(self, kind, archive):
        key = key_text().encode()
        top = unpacked(kind)["root"]
        holders = []
        for directory, _, names in os.walk(os.path.join(top, archive)):
            for name in names:
                path = os.path.join(directory, name)
                if not os.path.islink(path) and key in read(path).lower():
                    holders.append(os.path.relpath(path, top))
        assert_none(holders, "files that hold the master key's text")

    @pytest.mark.parametrize("kind", KINDS)
    def test_manual_page_the_same(self, kind):
        trees = unpacked(kind)
        with gzip.open(os.path.join(trees["deb"], "share/man/man1/pzorvix.1.gz")) as page:
            assert page.read() == read(os.path.join(trees["tgz"], "share/man/man1/pzorvix.1"))

    @pytest.mark.parametrize("kind,archive", CASES, ids=CASE_IDS)
    def test_packaged_module(self, kind, archive):
        """What the module-file check asks of every build."""
        module = os.path.join(unpacked(kind)[archive], LIBDIR, MODULE)
        # The checks of the module's own file, all but the wipe's, which
        # looks for the wipe in the build's objects.
        settings = {"PZORVIX_MODULE": module, "PZORVIX_NM": setting("NM"),
                    "PZORVIX_READELF": setting("READELF"), "PZORVIX_SANITIZED": "",
                    "PZORVIX_WIPE_FUNCTION": setting("WIPE_FUNCTION"),
                    "PZORVIX_CPU_CHECK_FUNCTION": "", "PZORVIX_PROCESSOR": ""}
        run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "not test_wipe_import",
             setting("MODULE_CHECK")], "the module-file check", env={**os.environ, **settings})

    def test_published_module_stamped_is_the_sites(self):
        """The published module, stamped with the site's key, is the site's
        packaged module byte for byte, and the tool tells that it uses the
        key; the published module itself makes no token."""
        tool = os.path.join(unpacked("site")["deb"], "bin", "pzorvix")
        public = os.path.join(unpacked("public")["deb"], LIBDIR, MODULE)
        stamped = os.path.join(fresh(os.path.join(WORK, "stamped")), MODULE)
        run([tool, "stamp", "--key-file", KEY_FILE, public, stamped])
        assert sha256(stamped) == sha256(os.path.join(unpacked("site")["deb"], LIBDIR, MODULE))
        run([tool, "check", "--key-file", KEY_FILE, "--library", stamped])
        status, out, err = attempt([tool, "check", "--key-file", KEY_FILE, "--library", public])
        assert status != 0 and "no token" in err, f"the published module made a token: {out}{err}"


TOKEN = re.compile(r"[A-Za-z0-9+/]+")


class TestInstalled:
    """package_deb_installed: the site's .deb unpacked with dpkg-deb -x, as
    on a system with the package installed."""

    @pytest.fixture(scope="class")
    def root(self):
        root = fresh(os.path.join(WORK, "root"))
        run([setting("DPKG_DEB"), "--extract", package_file("site", "deb"), root])
        return root

    @pytest.fixture(scope="class")
    def tokens(self, root):
        """(token, serial): one of a C host built against the unpacked header
        and module, one of the unpacked tool, which finds the unpacked module
        from its own place."""
        libdir = os.path.join(root, "usr", LIBDIR)
        host = os.path.join(WORK, "linked_host")
        run([setting("C_COMPILER"), "-std=c99", "-Wall", "-Wextra", "-Werror",
             f"-I{root}/usr/include", setting("HOST_SOURCE"), f"-L{libdir}", "-lPzOrvix",
             "-o", host])
        host_token = run([host, "SN-PACKAGE-0001"],
                         env={**os.environ, "LD_LIBRARY_PATH": libdir}).strip()
        tool_token = run([os.path.join(root, "usr/bin/pzorvix"), "encode",
                          "SN-PACKAGE-0002"]).strip()
        return {"host": (host_token, "SN-PACKAGE-0001"), "tool": (tool_token, "SN-PACKAGE-0002"),
                "host_program": host}

    def test_host_needs_the_soname(self, tokens):
        dynamic = run([setting("READELF"), "-d", tokens["host_program"]])
        assert re.search(rf"\(NEEDED\)[^\n]*\[libPzOrvix\.so\.{re.escape(SOVERSION)}\]", dynamic), \
            dynamic

    @pytest.mark.parametrize("maker", ["host", "tool"])
    def test_token_reads_back(self, root, tokens, maker):
        token, serial = tokens[maker]
        assert TOKEN.fullmatch(token), f"not a token: '{token}' (for {serial})"
        out = run([os.path.join(root, "usr/bin/pzorvix"), "decode", "--key-file", KEY_FILE, token])
        assert re.fullmatch(rf"[0-9]+\ttext\t{re.escape(serial)}\n", out), out

    @pytest.mark.parametrize("source", ["cmake", "pkg-config"])
    def test_consumer(self, root, source):
        """A project built against the unpacked package through its CMake
        package or its pkg-config file, both of which find their prefix from
        where they lie, and run."""
        assert source != "pkg-config" or setting("PKG_CONFIG"), \
            "no pkg-config to build the consumer with"
        prefix = os.path.join(root, "usr")
        env = {**os.environ, "PKG_CONFIG_PATH": os.path.join(prefix, LIBDIR, "pkgconfig"),
               "PKG_CONFIG_LIBDIR": ""}
        ctest = setting("CTEST")
        run([ctest, "--build-and-test", setting("CONSUMER_SOURCE"),
             os.path.join(WORK, "consumer", source),
             "--build-generator", setting("GENERATOR"),
             "--build-makeprogram", setting("MAKE_PROGRAM"),
             "--build-project", "PzOrvixConsumer",
             "--build-options", f"-DCMAKE_BUILD_TYPE={setting('BUILD_TYPE')}",
             f"-DCMAKE_C_COMPILER={setting('C_COMPILER')}",
             f"-DCMAKE_CXX_COMPILER={setting('CXX_COMPILER')}", f"-DPZORVIX_FROM={source}",
             f"-DPZORVIX_EXPECTED_PREFIX={prefix}", f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DPKG_CONFIG_EXECUTABLE={setting('PKG_CONFIG')}",
             "--test-command", ctest, "--output-on-failure", "--no-tests=error"],
            f"the consumer through {source}", env=env)


# Stand-ins for the commands the maintainer scripts call: each logs its
# arguments. getent knows the group once addgroup made it, and the user
# "host"; the override is listed once it was added.
STUBS = {
    "getent": """\
if [ "$1" = group ] && [ -e "$STATE/group" ]; then echo pzorvix:x:999:; exit 0; fi
if [ "$1" = passwd ] && [ "$2" = host ]; then echo host:x:1000:; exit 0; fi
exit 2""",
    "addgroup": 'touch "$STATE/group"',
    "delgroup": 'rm -f "$STATE/group"',
    "adduser": ":",
    "dpkg-statoverride": """\
case $1 in
--list) [ -e "$STATE/override" ] ;;
--update) touch "$STATE/override" ;;
--remove) rm -f "$STATE/override" ;;
esac""",
}
PACKAGED_MODULE = f"/usr/lib/{MULTIARCH}/{MODULE}"
# Script, arguments, the commands it must run in order. The cases follow one
# another on one state: the group made once and kept, the module's override
# added once and removed with the module, the purge after the removal.
SCRIPT_CASES = [
    ("postinst", ["configure"],
     ["getent group pzorvix", "addgroup --quiet --system pzorvix",
      f"dpkg-statoverride --list {PACKAGED_MODULE}",
      f"dpkg-statoverride --update --add root pzorvix 0640 {PACKAGED_MODULE}"]),
    ("postinst", ["configure", "1.0.0"],
     ["getent group pzorvix", f"dpkg-statoverride --list {PACKAGED_MODULE}"]),
    ("postrm", ["remove"],
     [f"dpkg-statoverride --list {PACKAGED_MODULE}",
      f"dpkg-statoverride --remove {PACKAGED_MODULE}"]),
    ("postrm", ["purge"], [f"dpkg-statoverride --list {PACKAGED_MODULE}"]),
    ("postrm", ["upgrade", "1.0.0"], []),
]


class TestMaintainerScripts:
    """package_deb_maintainer_scripts: the site package's postinst and postrm."""

    @pytest.fixture
    def scripts(self):
        """A fresh state with the stand-ins; runs a script there and returns
        the commands it ran."""
        work = fresh(os.path.join(WORK, "scripts"))
        scripts_dir = os.path.join(work, "control")
        run([setting("DPKG_DEB"), "--control", package_file("site", "deb"), scripts_dir])
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name, body in STUBS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w", encoding="utf-8") as stub:
                stub.write(f'#!/bin/sh\necho "{name} $*" >> "$LOG"\n{body}\n')
            os.chmod(path, 0o700)
        log = os.path.join(work, "log")
        env = {**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin", "LOG": log, "STATE": work}

        def script(name, arguments):
            with open(log, "w", encoding="utf-8"):
                pass
            run(["sh", "-e", os.path.join(scripts_dir, name), *arguments],
                f"{name} {' '.join(arguments)}", env=env)
            with open(log, encoding="utf-8") as handle:
                return handle.read().splitlines()
        script.control = scripts_dir
        return script

    @pytest.mark.parametrize("index", range(len(SCRIPT_CASES)),
                             ids=[f"{name} {' '.join(arguments)}"
                                  for name, arguments, _ in SCRIPT_CASES])
    def test_commands_run(self, scripts, index):
        for name, arguments, _ in SCRIPT_CASES[:index]:
            scripts(name, arguments)
        name, arguments, want = SCRIPT_CASES[index]
        assert scripts(name, arguments) == want

    def test_site_user_added_to_the_group(self, scripts):
        """A package made for the site user "host" adds it to the group."""
        text = read(os.path.join(scripts.control, "postinst")).decode()
        with open(os.path.join(scripts.control, "postinst-host"), "w", encoding="utf-8") as out:
            out.write(text.replace("site_user=\n", "site_user=host\n"))
        assert "adduser --quiet host pzorvix" in scripts("postinst-host", ["configure"])


class TestReproducible:
    """package_linux_reproducible: a second build of the same source, key
    and toolchain, in a tree at another path, at another time and under
    another umask (CTest runs the build under 022 and this one under 077):
    every package, the tool, the manual page and both modules are the same
    bytes."""

    @pytest.fixture(scope="class")
    def second(self):
        second = os.path.join(WORK, "again", "at another path")
        shutil.rmtree(os.path.join(WORK, "again"), ignore_errors=True)
        dirs = {kind: os.path.join(second, os.path.basename(PACKAGE_DIRS[kind])) for kind in KINDS}
        make_packages(os.path.join(second, "build"), dirs["site"], dirs["public"])
        return dirs

    @pytest.mark.parametrize("kind", KINDS)
    def test_same_files(self, second, kind):
        first_files = sorted(os.listdir(PACKAGE_DIRS[kind]))
        assert first_files and first_files == sorted(os.listdir(second[kind]))
        assert_none([name for name in first_files
                     if sha256(os.path.join(PACKAGE_DIRS[kind], name))
                     != sha256(os.path.join(second[kind], name))], "files that differ")
        print(f"{len(first_files)} files of {kind} the same from both builds")


# The warnings that remain, each explained in docs/packages.md: one package
# holds the library with its link-time name (the first two); CPack's own
# postinst and postrm, which the package to publish keeps, run ldconfig
# beside the trigger (the third).
KNOWN_WARNINGS = ["package-name-doesnt-match-sonames", "link-to-shared-library-in-wrong-package",
                  "maintscript-calls-ldconfig"]


class TestLintian:
    """package_deb_lintian."""

    @pytest.mark.parametrize("kind", KINDS)
    def test_lintian(self, kind):
        status, out, err = attempt([setting("LINTIAN"), "--allow-root", package_file(kind, "deb")])
        print(f"lintian ({kind}):\n{out}")
        lines = out.splitlines()
        assert_none([line for line in lines if line.startswith("E: ")], "errors")
        assert_none([line for line in lines
                     if (warning := re.match(r"^W: [^:]+: ([^ ]+)", line))
                     and warning.group(1) not in KNOWN_WARNINGS],
                    "warnings that docs/packages.md does not list")
        assert status == 0, f"lintian failed ({status}): {out}{err}"
