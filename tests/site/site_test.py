"""A site's packages and procedures, run as a site runs them, in a throwaway root.

Each test gets a root of its own: an overlay whose lower layer is this
machine's / and whose upper layer is a tmpfs, mounted in a mount namespace
private to the test process, and entered with chroot. dpkg, ldconfig,
addgroup and the documented commands write into the tmpfs only, which goes
away with the namespace; the machine's own system is never written. The
host is an unprivileged user of that root, in the group pzorvix, that loads
the module by the names hosts are told to load (setpriv), makes a token and
says which file the loader gave it; the token is read back with the key,
and the key id of that file read with `pzorvix key-id --library`.

  - test_dpkg_sequences: the site's and the published Debian packages
    installed over one another, upgraded, removed and purged, with the
    module's owner, group, mode, statoverride and key after each step.
  - test_documented_procedures: the sh blocks of docs/keys.md marked
    procedure=NAME, each line run in turn as root, with what the host
    loads after each line, and after an ldconfig and a package upgrade.
  - test_stamp_then_sign (Windows build trees, no root needed): the block
    marked procedure=sign, a stamped DLL signed with osslsigncode.

The first two need root (CI runs as root) and unshare, and are skipped
where either is missing. The environment gives the inputs
(tests/site/CMakeLists.txt): PZORVIX_SITE_WORK, _KEY, _DOCS; _SITE_DEB and
_PUBLIC_DEB (patterns), _TOOL, _MULTIARCH; _SIGN_DLL, _SIGN_TOOL_PATH_FILE.
"""

import ctypes
import glob
import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ENV = os.environ
GROUP = "pzorvix"
HOST = "pzhost"  # in the group
OTHER = "pzother"  # not in it
SERIAL = "SN-SITE-0001"
CLONE_NEWNS = 0x00020000

# Run as the host: load the module by NAME, make a token, print the count,
# the token and the file the loader mapped.
LOADER = r"""
import ctypes, sys
try:
    lib = ctypes.CDLL(sys.argv[1])
except OSError as e:
    print("unloadable", e)
    sys.exit(0)
f = lib.PZ_Orvix_EncryptoSN
f.restype = ctypes.c_int32
f.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
sn = ctypes.create_string_buffer(sys.argv[2].encode(), 32)
out = ctypes.create_string_buffer(65)
n = f(sn, out)
class Info(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]
info = Info()
ctypes.CDLL(None).dladdr(ctypes.cast(f, ctypes.c_void_p), ctypes.byref(info))
print("loaded", n, out.value.decode() or "-", info.fname.decode())
"""


def need(name):
    value = ENV.get("PZORVIX_" + name)
    if not value:
        pytest.fail(f"PZORVIX_{name} is not set (tests/site/CMakeLists.txt sets it)")
    return value


def deb(name):
    """The one package file the pattern PZORVIX_NAME matches."""
    found = glob.glob(need(name))
    if len(found) != 1:
        pytest.fail(f"want one package {need(name)}, found {found}")
    return found[0]


def run(command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        pytest.fail(f"{command} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


@pytest.fixture(scope="session")
def namespace():
    """This process in a mount namespace of its own, its mounts private."""
    if os.geteuid() != 0:
        pytest.skip("needs root, for the mount namespace, the overlay and dpkg in it")
    if not shutil.which("unshare"):
        pytest.skip("no unshare (util-linux)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip(f"unshare(CLONE_NEWNS): {os.strerror(ctypes.get_errno())}")
    run(["mount", "--make-rprivate", "/"])


class Root:
    """The throwaway root: an overlay of / on a tmpfs, entered with chroot."""

    def __init__(self, base):
        self.base = base
        self.tool = need("TOOL")
        self.key = need("KEY")
        self.multiarch = need("MULTIARCH")
        self.extra_keys = []
        shutil.rmtree(base, ignore_errors=True)
        base.mkdir(parents=True)
        run(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0700", "tmpfs", str(base)])
        for name in ("upper", "work", "merged"):
            (base / name).mkdir()
        self.merged = base / "merged"
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/,upperdir={base}/upper,workdir={base}/work", str(self.merged)])
        run(["mount", "--rbind", "/dev", str(self.merged / "dev")])
        run(["mount", "-t", "proc", "proc", str(self.merged / "proc")])
        for package in ("pzorvix", "pzorvix-site"):
            status = self.sh(f"dpkg-query -W -f='${{db:Status-Abbrev}}' {package}", check=False)
            if status.stdout.strip() not in ("", "un"):
                pytest.fail(f"{package} is installed on this machine: its root is no clean root")
        for user in (HOST, OTHER):
            self.sh(f"useradd --system --no-create-home --user-group {user}")
        # The package's manual page sets off man-db's trigger, which would
        # index every manual page of the machine at each dpkg run: the root
        # is a copy of this machine, whose index nothing here tests, so its
        # updates are off (Debian's switch for them). dpkg still runs the
        # trigger.
        self.sh("rm -f /var/lib/man-db/auto-update")

    def take(self, deb):
        """A copy of the package file DEB in the root, by its path there."""
        inside = f"/var/cache/pzorvix-test/{Path(deb).name}"
        self.path(inside).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(deb, self.path(inside))
        return inside

    def close(self):
        run(["umount", "--recursive", "--lazy", str(self.merged)], check=False)
        run(["umount", "--lazy", str(self.base)], check=False)

    def path(self, inside):
        return self.merged / inside.lstrip("/")

    def sh(self, script, check=True, user=None):
        command = ["chroot", str(self.merged)]
        if user:
            command += ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        return run(command + ["sh", "-c", script], check=check,
                   env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                        "LC_ALL": "C"})

    def libdir(self, prefix="/usr"):
        return f"{prefix}/lib/{self.multiarch}"

    def group_exists(self):
        return self.sh(f"getent group {GROUP}", check=False).returncode == 0

    def key_id(self, module=None, key=None):
        """The key id a module file holds ("unkeyed"), or a key file's."""
        if module:
            command = [self.tool, "key-id", "--library", str(self.path(module))]
        else:
            command = [self.tool, "key-id", "--key-file", key]
        return run(command).stdout.strip()

    def load(self, name, user=HOST):
        """What the user's host gets for the module NAME: (state, file, key id)."""
        result = self.sh(f"python3 -c '{LOADER}' {name} {SERIAL}", user=user)
        words = result.stdout.split()
        if not words or words[0] != "loaded":
            return ("unloadable", None, None)
        count, token, mapped = words[1], words[2], words[3]
        # /lib is /usr/lib on a merged-/usr system.
        for top in ("/lib/", "/lib64/"):
            if mapped.startswith(top) and self.path(top).resolve() == self.path("/usr" + top):
                mapped = "/usr" + mapped
                break
        if count == "0":
            return ("unkeyed", mapped, None)
        # Read back with each key this root knows, the key id of the one
        # that reads it (the tool names none, so try each).
        for key in self.keys():
            decoded = run([self.tool, "decode", "--key-file", key, token], check=False)
            if decoded.returncode == 0 and decoded.stdout.endswith(f"\ttext\t{SERIAL}\n"):
                return ("token", mapped, self.key_id(key=key))
        return ("unreadable token", mapped, None)

    def keys(self):
        found = [self.key, *self.extra_keys]
        etc = self.path("/etc/pzorvix")
        if etc.is_dir():
            found += sorted(str(p) for p in etc.glob("*.key"))
        return found

    def file_state(self, inside):
        """Owner, group and mode of a file of the root, or None."""
        p = self.path(inside)
        if not os.path.lexists(p):
            return None
        owner = self.sh(f"stat -c '%U %G %a' {inside}").stdout.split()
        return (owner[0], owner[1], owner[2])

    def override(self, inside):
        return self.sh(f"dpkg-statoverride --list {inside}", check=False).stdout.strip() or None

    def packages(self):
        out = self.sh("dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\\n' "
                      "pzorvix pzorvix-site", check=False).stdout
        # By the package's state (the second letter of dpkg's abbreviation),
        # not the selection, which a removal by a conflicting package keeps.
        states = {"i": "installed", "c": "config-files"}
        found = {}
        for line in out.splitlines():
            name, version, status = (line.split() + ["", "", ""])[:3]
            if len(status) > 1 and status[1] in states:
                found[name] = f"{version} {states[status[1]]}"
        return found

    def host_in_group(self):
        """The operator's step after the group exists: the host's user joins it."""
        if self.group_exists():
            self.sh(f"adduser --quiet {HOST} {GROUP}")


@pytest.fixture
def root(namespace, request):
    base = Path(need("SITE_WORK")) / re.sub(r"[^\w.-]+", "-", request.node.name).strip("-")
    made = Root(base)
    yield made
    made.close()


def newer(deb, version, work, tool=None, key=None):
    """The package DEB again as version VERSION, in the directory work (of
    the build tree): its files unchanged, or with tool and key its module
    stamped with key, as a site's next package built with a new key is."""
    name = Path(deb).name.split("_")[0]
    tree = work / f"{name}-{version}"
    shutil.rmtree(tree, ignore_errors=True)
    work.mkdir(mode=0o700, parents=True, exist_ok=True)
    run(["dpkg-deb", "-R", deb, str(tree)])
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    text = re.sub(r"^Version: .*$", f"Version: {version}", text, flags=re.M)
    text = re.sub(r"^Provides: pzorvix \(= [^)]*\)$", f"Provides: pzorvix (= {version})",
                  text, flags=re.M)
    if key:
        modules = list(tree.glob("usr/lib/*/libPzOrvix.so.*.*.*"))
        assert len(modules) == 1, modules
        module = modules[0]
        old_id = run([tool, "key-id", "--library", str(module)]).stdout.strip()
        stamped = module.with_name(module.name + ".stamped")
        run([tool, "stamp", "--key-file", key, str(module), str(stamped)])
        os.chmod(stamped, module.stat().st_mode)
        os.replace(stamped, module)
        new_id = run([tool, "key-id", "--library", str(module)]).stdout.strip()
        text = text.replace(f"key id\n {old_id},", f"key id\n {new_id},")
        digest = hashlib.md5(module.read_bytes()).hexdigest()
        sums = tree / "DEBIAN" / "md5sums"
        relative = str(module.relative_to(tree))
        sums.write_text("".join(f"{digest}  {relative}\n" if line.endswith(f"  {relative}") else
                                f"{line}\n" for line in sums.read_text().splitlines()))
    control.write_text(text)
    out = work / f"{name}_{version}.deb"
    run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(tree), str(out)])
    shutil.rmtree(tree)
    return str(out)


# What a step leaves, besides the packages. module: owner, group and mode
# of the packaged module, or None where there is none; override: what
# dpkg-statoverride lists for it; key: "test" (the tests' key), "new" (a
# key the test makes), "unkeyed"
# or None; host and other: what a host run by a user in the group and by
# one outside it gets.
PUBLIC = dict(module=("root", "root", "644"), override=None, key="unkeyed", host="unkeyed",
              other="unkeyed")
SITE = dict(module=("root", GROUP, "640"), override=f"root {GROUP} 640 MODULE", key="test",
            host="token", other="unloadable")
SITE_NEW_KEY = dict(SITE, key="new", host="token new")
NONE = dict(module=None, override=None, key=None, host="unloadable", other="unloadable")

# name | dpkg's arguments | refused | the packages after it, by version and
# state | the rest of the state after it. Each sequence starts from a
# clean root. Site over public: dpkg removes the package to publish, which
# keeps its postrm (config-files). Public over site: dpkg refuses it (the
# site's package conflicts with pzorvix, which does not replace it) and
# leaves the site's package as it was; apt would remove the site's package
# first, as the "public after the site's removal" rows do.
P, S, S1 = "pzorvix", "pzorvix-site", "1.0.1"
SEQUENCES = {
    "public first": [
        ("public install", ["-i", "PUBLIC"], False, {P: "1.0.0 installed"}, PUBLIC),
        ("site over public", ["-i", "SITE"], False,
         {P: "1.0.0 config-files", S: "1.0.0 installed"}, SITE),
        ("public over site", ["-i", "PUBLIC"], True,
         {P: "1.0.0 config-files", S: "1.0.0 installed"}, SITE),
        ("site upgrade", ["-i", "SITE_NEWER"], False,
         {P: "1.0.0 config-files", S: f"{S1} installed"}, SITE),
        ("remove", ["-r", S], False, {P: "1.0.0 config-files", S: f"{S1} config-files"}, NONE),
        ("public after the site's removal", ["-i", "PUBLIC"], False,
         {P: "1.0.0 installed", S: f"{S1} config-files"}, PUBLIC),
        ("purge of the removed site package", ["-P", S], False, {P: "1.0.0 installed"}, PUBLIC),
    ],
    "site first": [
        ("site install", ["-i", "SITE"], False, {S: "1.0.0 installed"}, SITE),
        ("site reinstall", ["-i", "SITE"], False, {S: "1.0.0 installed"}, SITE),
        ("site upgrade", ["-i", "SITE_NEWER"], False, {S: f"{S1} installed"}, SITE),
        ("site upgrade with a new key", ["-i", "SITE_NEW_KEY"], False, {S: "1.0.2 installed"},
         SITE_NEW_KEY),
        ("purge", ["-P", S], False, {}, NONE),
        ("public after the purge", ["-i", "PUBLIC"], False, {P: "1.0.0 installed"}, PUBLIC),
    ],
}


def check_state(root, step, want, key_ids):
    module = f"{root.libdir()}/libPzOrvix.so.1.0.0"
    got = dict(packages=root.packages(), module=root.file_state(module),
               override=root.override(module), key=None)
    if got["module"]:
        held = root.key_id(module=module)
        got["key"] = {"unkeyed": "unkeyed", **{v: k for k, v in key_ids.items()}}.get(held, held)
    root.host_in_group()
    for who, user in (("host", HOST), ("other", OTHER)):
        # Both names a host may load, the SONAME and the development link,
        # give the packaged module, with the tests' key where it makes a token.
        loads = {name: root.load(name, user) for name in ("libPzOrvix.so.1", "libPzOrvix.so")}
        states = {state for state, _, _ in loads.values()}
        wrong = [load for load in loads.values()
                 if load[1] and not load[1].startswith(root.libdir() + "/")
                 or load[0] == "token" and load[2] not in key_ids.values()]
        got[who] = states.pop() if len(states) == 1 and not wrong else loads
        # Which key the tokens are under, where it is not the tests' key.
        token_keys = {load[2] for load in loads.values() if load[0] == "token"}
        if got[who] == "token" and token_keys == {key_ids["new"]}:
            got[who] = "token new"
    expect = dict(want)
    # An installed site's package names the key its module holds.
    if "installed" in want["packages"].get("pzorvix-site", ""):
        text = root.sh("dpkg-query -W -f='${Description}' pzorvix-site").stdout
        named = re.search(r"key id\s+([0-9A-F]+),", text)
        got["named key"] = named and {v: k for k, v in key_ids.items()}.get(named.group(1))
        expect["named key"] = want["key"]
    if expect["override"]:
        expect["override"] = expect["override"].replace("MODULE", module)
    return [f"{step}: {field} is {got[field]!r}, want {expect[field]!r}"
            for field in expect if got[field] != expect[field]]


@pytest.mark.parametrize("sequence", sorted(SEQUENCES))
def test_dpkg_sequences(root, sequence):
    work = Path(need("SITE_WORK")) / "debs"
    site = deb("SITE_DEB")
    debs = {"SITE": root.take(site), "PUBLIC": root.take(deb("PUBLIC_DEB")),
            "SITE_NEWER": root.take(newer(site, "1.0.1", work))}
    new_key = work / "new.key"
    new_key.unlink(missing_ok=True)
    run([root.tool, "keygen", str(new_key)])
    debs["SITE_NEW_KEY"] = root.take(newer(site, "1.0.2", work, root.tool, str(new_key)))
    root.extra_keys = [str(new_key)]
    key_ids = {"test": root.key_id(key=root.key), "new": root.key_id(key=str(new_key))}
    failures = []
    group_made = False
    for step, arguments, refused, packages, want in SEQUENCES[sequence]:
        command = " ".join(debs.get(a, a) for a in arguments)
        result = root.sh(f"dpkg {command}", check=False)
        if (result.returncode != 0) != refused:
            failures.append(f"{step}: dpkg {command} exited {result.returncode}, "
                            f"{'refusal' if refused else 'success'} wanted:\n"
                            f"{result.stdout}{result.stderr}")
        failures += check_state(root, step, dict(want, packages=packages), key_ids)
        group_made = group_made or root.group_exists()
        if group_made and not root.group_exists():
            failures.append(f"{step}: the group {GROUP} is gone")
    assert not failures, "\n".join(failures)


def procedures(page):
    """The sh blocks marked procedure=NAME, each as its list of commands."""
    found, name, lines = {}, None, []
    for line in Path(page).read_text().splitlines():
        if name is None:
            match = re.match(r"^```sh\b.*\bprocedure=(\S+)", line)
            if match:
                name, lines = match.group(1), []
        elif line.startswith("```"):
            text = "\n".join(lines).replace("\\\n", " ")
            found[name] = [command.strip() for command in text.splitlines() if command.strip()]
            name = None
        else:
            lines.append(line)
    return found


def test_documented_procedures(root):
    page = need("DOCS")
    blocks = procedures(page)
    for name in ("key-public", "restamp", "rotate"):
        assert name in blocks, f"{page} has no sh block marked procedure={name}"
    work = Path(need("SITE_WORK")) / "debs"
    public = deb("PUBLIC_DEB")
    public_newer = root.take(newer(public, "1.0.1", work))
    public = root.take(public)
    local = root.libdir("/usr/local")
    failures = []

    def host_gets(step, want_key, where):
        """The host loads a module with the key id want_key, from where."""
        for name in ("libPzOrvix.so.1", "libPzOrvix.so"):
            state, mapped, key_id = root.load(name)
            ok = (state == "unkeyed" and want_key is None) or (
                state == "token" and key_id == want_key)
            if not ok or not (mapped or "").startswith(where + "/"):
                failures.append(f"{step}: the host's {name} gave {state} from {mapped} (key id "
                                f"{key_id}); want {want_key or 'unkeyed'} from {where}")
        # Every module the site put there is the group's to read, the host's
        # to load.
        for p in sorted(root.path(local).iterdir()) if root.path(local).is_dir() else []:
            if "PzOrvix" not in p.name or p.is_symlink() or not p.is_file():
                continue
            inside = f"{local}/{p.name}"
            if root.file_state(inside) != ("root", GROUP, "640"):
                failures.append(f"{step}: {inside} is {root.file_state(inside)}")
            if root.load(inside)[0] != "token":
                failures.append(f"{step}: the host cannot load {inside}")

    def run_block(name, before, after=None, flips_on=None, interleave=True):
        """Runs each line of the block as root; the host gets `before` (key
        id, directory) until the line matching flips_on has run, after()
        from then on. With interleave, an ldconfig between any two lines, as
        a package's trigger may run it, changes nothing."""
        key, where = before
        flipped = False
        for line in blocks[name]:
            line = line.replace("x86_64-linux-gnu", root.multiarch).replace("HOSTUSER", HOST)
            result = root.sh(line, check=False)
            if result.returncode != 0:
                failures.append(f"{name}: `{line}` exited {result.returncode}:\n"
                                f"{result.stdout}{result.stderr}")
                break
            if flips_on and re.search(flips_on, line):
                key, where = after()
                flipped = True
            host_gets(f"{name}: after `{line}`", key, where)
            if interleave:
                root.sh("ldconfig")
                host_gets(f"{name}: after `{line}` and an ldconfig", key, where)
        if flips_on and not flipped and not failures:
            failures.append(f"{name}: no line matches {flips_on}")
        assert not failures, "\n".join(failures)

    def key_of(path):
        return lambda: (root.key_id(key=str(root.path(path))), local)

    root.sh(f"dpkg -i {public}")
    host_gets("the package to publish installed", None, root.libdir())
    # Keying the published package's module: the host loads the unkeyed
    # module until the loader's cache names the keyed copy.
    run_block("key-public", (None, root.libdir()), key_of("/etc/pzorvix/site.key"), r"^ldconfig\b",
              interleave=False)
    site_key = key_of("/etc/pzorvix/site.key")()[0]
    # It keeps loading the keyed copy across an upgrade of the package, and
    # across the copy stamped again from the new module.
    root.sh(f"dpkg -i {public_newer}")
    host_gets("after the package's upgrade", site_key, local)
    assert not failures, "\n".join(failures)
    run_block("restamp", (site_key, local))
    # Rotation: the old key until the rename, the new one after it, and a
    # module the host can load at every step.
    run_block("rotate", (site_key, local), key_of("/etc/pzorvix/site-2027.key"), r"^mv ")


def test_stamp_then_sign():
    """The block of docs/keys.md marked procedure=sign, on the unkeyed DLL,
    with a code-signing certificate made here: the signed DLL verifies and
    is the stamped DLL, which holds the site's key, and a signature: the
    stamp refuses it, and with its signature taken off it is the stamped
    DLL again, byte for byte."""
    work = Path(need("SITE_WORK")) / "sign"
    shutil.rmtree(work, ignore_errors=True)
    (work / "bin").mkdir(parents=True)
    (work / "etc").mkdir(mode=0o700)
    tool = Path(need("SIGN_TOOL_PATH_FILE")).read_text().strip()
    shutil.copyfile(need("SIGN_DLL"), work / "bin" / "PzOrvix.dll")
    key = need("KEY")
    etc = work / "etc"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
         "/CN=PzOrvix test code signing", "-days", "3650", "-addext",
         "extendedKeyUsage=codeSigning", "-keyout", str(etc / "code-signing.pem"),
         "-out", str(etc / "code-signing.crt")])
    shutil.copyfile(etc / "code-signing.crt", etc / "code-signing-ca.crt")
    # The block's commands with the test's key and certificate, and this
    # machine's pzorvix for the tool's name.
    (work / "path").mkdir()
    os.symlink(tool, work / "path" / "pzorvix")
    env = dict(ENV, PATH=f"{work / 'path'}:{ENV.get('PATH', '/usr/bin:/bin')}")
    lines = procedures(need("DOCS")).get("sign")
    assert lines, "docs/keys.md has no sh block marked procedure=sign"
    outputs = []
    for line in lines:
        line = line.replace("/etc/pzorvix/site.key", key).replace("/etc/pzorvix/", f"{etc}/")
        result = run(["sh", "-c", line], check=False, cwd=work, env=env)
        assert result.returncode == 0, f"`{line}` exited {result.returncode}:\n" \
                                       f"{result.stdout}{result.stderr}"
        outputs.append(result.stdout.strip())
    key_id = run([tool, "key-id", "--key-file", key]).stdout.strip()
    assert outputs[1:3] == [key_id, key_id], f"the key ids printed: {outputs[1:3]}"
    signed = work / "PzOrvix-signed.dll"
    refused = run([tool, "stamp", "--key-file", key, str(signed), str(work / "again.dll")],
                  check=False)
    assert refused.returncode == 2 and "signed" in refused.stderr, refused
    assert not (work / "again.dll").exists()
    unsigned = work / "PzOrvix-unsigned.dll"
    run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(unsigned)])
    assert unsigned.read_bytes() == (work / "PzOrvix-stamped.dll").read_bytes(), \
        "the signed DLL without its signature is not the stamped DLL"
