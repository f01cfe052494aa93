"""The pom's offline build with Debian's Maven, against a copy of Debian's repository.

    mvn -o -Dmaven.repo.local=/usr/share/maven-repo package

is what a JVM user on Debian 12 runs; here the repository is a copy (links
followed), so that the test can show the build adds and changes nothing in
it, and the output goes to the build tree (pzorvix.buildDirectory), never
into readers/java.
"""
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

JAVA_DIR = Path(__file__).resolve().parent
DEBIAN_REPO = Path("/usr/share/maven-repo")


def snapshot(root: Path) -> dict:
    return {str(p.relative_to(root)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in root.rglob("*") if p.is_file()}


def test_pom_builds_offline_and_writes_nothing_into_the_repository():
    work = Path(os.environ.get("PZORVIX_MAVEN_WORK", "maven")).resolve()
    repo, out = work / "repo", work / "build"
    if not repo.is_dir():
        shutil.copytree(DEBIAN_REPO, repo, symlinks=False)
    shutil.rmtree(out, ignore_errors=True)
    repo_before, tree_before = snapshot(repo), snapshot(JAVA_DIR)
    subprocess.run([os.environ.get("PZORVIX_MAVEN", "mvn"), "-o", "-B", "-q",
                    f"-Dmaven.repo.local={repo}", f"-Dpzorvix.buildDirectory={out}",
                    "-f", str(JAVA_DIR / "pom.xml"), "package"],
                   check=True, cwd=work, env={**os.environ, "MAVEN_OPTS": f"-Duser.home={work}"})
    assert snapshot(repo) == repo_before, "the build wrote into the repository"
    assert snapshot(JAVA_DIR) == tree_before, "the build wrote into readers/java"
    with zipfile.ZipFile(out / "pzorvix-reader-1.0.0.jar") as jar:
        names = set(jar.namelist())
        assert {"module-info.class", "org/pzorvix/reader/Reader.class"} <= names
        assert not any(n.startswith("org/pzorvix/reader/") and "Test" in n for n in names)
    reports = sorted((out / "surefire-reports").glob("TEST-*.xml"))
    assert reports, "surefire ran no test class"
    total = 0
    for report in reports:
        suite = ET.parse(report).getroot()
        assert suite.get("failures") == "0" and suite.get("errors") == "0", report.name
        total += int(suite.get("tests"))
    assert total >= 10
