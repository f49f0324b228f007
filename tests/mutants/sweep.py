# SPDX-License-Identifier: MIT
"""The mutation sweep: every deliberate fault of faults.txt put into a copy of the project of its
own, built, and held against the tests that should catch it, on every core. A fault the tests
catch is killed; one they pass survives, and is printed with its line and what a user would see.
Exits 1 if any survivor is not recorded as equivalent (or a recorded one is killed after all), or
if a fault no longer applies to its file.
    sweep.py [--file src/x.cpp] [--kind ctest|windows|web] [--jobs N] [--keep]
"""
import argparse
import concurrent.futures
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(HERE, "faults.txt")
KEYS = ("in", "find", "put", "sees", "tests", "equivalent")
# emcc runs its JavaScript tools with node, which finds Debian's modules (acorn) only here.
WEB_ENV = dict(os.environ, NODE_PATH="/usr/share/nodejs")


def blocks_in(path, keys, required, escaped=()):
    """The blocks of `key: value` lines of a table such as faults.txt, a blank line between
    blocks and # starting a comment; each key once a block, those `required` in every one. In
    the values of the `escaped` keys, \\n stands for a line break and \\\\ for a backslash."""
    blocks = []
    block = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines + [""], 1):
        if line.startswith("#"):
            continue
        if not line.strip():
            if block:
                blocks.append(block)
            block = {}
            continue
        key, _, value = line.partition(":")
        if key not in keys or key in block:
            sys.exit(f"{path}:{number}: a line must be one of {', '.join(keys)}, once a block")
        block[key] = unescaped(value.strip()) if key in escaped else value.strip()
        block.setdefault("at", number)
    for block in blocks:
        missing = [k for k in required if k not in block]
        if missing:
            sys.exit(f"{path}:{block['at']}: the block has no {', '.join(missing)}")
    return blocks


def faults_in(path):
    """The table's faults."""
    return blocks_in(path, KEYS, ("in", "find", "put", "sees"), escaped=("find", "put"))


def unescaped(text):
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "n\\":
            out.append("\n" if text[i + 1] == "n" else "\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def line_of(fault):
    """Where the fault goes in its file, or None if its text is not there exactly once."""
    with open(os.path.join(ROOT, fault["in"]), encoding="utf-8") as f:
        text = f.read()
    if text.count(fault["find"]) != 1:
        return None
    return text[:text.index(fault["find"])].count("\n") + 1


class copy_of_the_project:
    """A worker's own copy of the project's files, built once with the tests and rebuilt for each
    fault, which is taken out again before the next."""

    def __init__(self, folder, log, configure=()):
        self.folder = folder
        self.log = log
        self.configure = list(configure)  # more of CMake's settings for the native build
        files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                               capture_output=True).stdout.decode().split("\0")
        for name in filter(None, files):
            if not os.path.lexists(os.path.join(ROOT, name)):
                continue
            target = os.path.join(folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), target, follow_symlinks=False)
        self.built = set()

    def run(self, command, **options):
        with open(self.log, "a") as log:
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            return subprocess.run(command, cwd=self.folder, stdout=log, stderr=subprocess.STDOUT,
                                  **options).returncode == 0

    def build(self, kind):
        """Builds what `kind` of tests needs; false if the copy does not build."""
        if kind == "ctest" and "ctest" not in self.built:
            if not self.run(["cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=ON",
                             "-DTUNSKEL_REQUIRE_TEST_TOOLS=ON"] + self.configure):
                return False
            self.built.add("ctest")
        if kind in ("windows", "web"):  # both compare with the native programs
            if not self.build("ctest"):
                return False
        if kind == "windows" and "windows" not in self.built:
            gsm = os.path.join(ROOT, "build-gsm-source")
            if not (self.run(["packaging/fetch_libgsm_source.sh", gsm]) and self.run(
                    ["cmake", "-S", ".", "-B", "build-windows",
                     "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake", f"-DTUNSKEL_GSM_SOURCE={gsm}",
                     "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"])):
                return False
            self.built.add("windows")
        if kind == "ctest":
            return self.run(["cmake", "--build", "build", "-j", "2"])
        if kind == "windows":
            return self.run(["cmake", "--build", "build-windows", "-j", "2", "--target",
                             "tunskel", "tunskel-decode", "tunskel-batch", "compressed_docs"]) and \
                self.run(["packaging/windows_zip.sh", "build-windows"])
        # The page from the project's own npm packages and libgsm source (`make web` made them).
        if "web" not in self.built:
            if not self.run(["emcmake", "cmake", "-S", ".", "-B", "build-web",
                             f"-DTUNSKEL_GSM_SOURCE={os.path.join(ROOT, 'build-gsm-source')}",
                             f"-DTUNSKEL_WEB_MODULES={os.path.join(ROOT, 'web', 'node_modules')}",
                             "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"], env=WEB_ENV):
                return False
            self.built.add("web")
        return self.run(["cmake", "--build", "build-web", "-j", "2", "--target", "web_page"],
                        env=WEB_ENV)

    def held_against(self, tests):
        """True if the tests named pass (the fault survives)."""
        kind, _, rest = tests.partition(" ")
        if kind == "windows":
            return self.run(["tests/foreign_contract_test.sh", "build", "windows", "build-windows"])
        if kind == "web":
            return self.run(["tests/web/run_web_test.sh", "build", "build-web"] + rest.split())
        command = ["ctest", "--test-dir", "build", "--stop-on-failure", "-j", "2",
                   "--timeout", "900"]
        return self.run(command + (["-R", tests] if tests else []))


class copies_of_the_project:
    """Copies made in `scratch` as the workers need them, each used by one worker at a time."""

    def __init__(self, scratch, configure=()):
        self.scratch = scratch
        self.configure = configure
        self.free = queue.Queue()
        self.made = 0
        self.lock = threading.Lock()

    def use(self, work):
        """work(copy) in a copy of its own."""
        try:
            project = self.free.get_nowait()
        except queue.Empty:
            with self.lock:
                self.made += 1
                folder = os.path.join(self.scratch, f"copy-{self.made}")
            project = copy_of_the_project(folder, folder + ".log", self.configure)
        try:
            return work(project)
        finally:
            self.free.put(project)


def kind_of(fault):
    first = fault.get("tests", "").split(" ")[0]
    return first if first in ("windows", "web") else "ctest"


def sweep(fault, project):
    """What became of one fault: killed, survived, or did not build."""
    path = os.path.join(project.folder, fault["in"])
    with open(path, encoding="utf-8") as f:
        original = f.read()
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original.replace(fault["find"], fault["put"], 1))
        if not project.build(kind_of(fault)):
            return "did not build"
        return "survived" if project.held_against(fault.get("tests", "")) else "killed"
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--file", help="only the faults of this file (src/x.cpp, web/page.js)")
    parser.add_argument("--kind", choices=("ctest", "windows", "web"),
                        help="only the faults held against these tests")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--keep", action="store_true", help="keep the copies and their logs")
    options = parser.parse_args()
    faults = [f for f in faults_in(TABLE) if options.file in (None, f["in"]) and
              options.kind in (None, kind_of(f))]
    if not faults:
        sys.exit(f"no fault in {options.file}")
    stale = []
    for fault in faults:
        fault["line"] = line_of(fault)
        if fault["line"] is None:
            stale.append(fault)
    for fault in stale:
        print(f"STALE {fault['in']} (faults.txt:{fault['at']}): its text is not there exactly once")
    faults = [f for f in faults if f["line"] is not None]
    scratch = tempfile.mkdtemp(prefix="mutants-")
    # Each worker builds with two jobs, so that every core is busy.
    workers = max(1, min(len(faults), options.jobs // 2 or 1))
    copies = copies_of_the_project(scratch)

    def run_one(fault):
        return copies.use(lambda project: (sweep(fault, project), project.log))

    print(f"{len(faults)} faults, {workers} at a time, in {scratch}", flush=True)
    survivors = wrong = 0
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        ended = {pool.submit(run_one, f): f for f in faults}
        for done in concurrent.futures.as_completed(ended):
            fault = ended[done]
            outcome, log = done.result()
            where = f"{fault['in']}:{fault['line']}"
            equivalent = "equivalent" in fault
            if outcome == "survived" and equivalent:
                print(f"equivalent  {where}: {fault['equivalent']}", flush=True)
            elif outcome == "survived":
                survivors += 1
                print(f"SURVIVED    {where}: {fault['sees']}", flush=True)
            elif outcome == "did not build":
                wrong += 1
                print(f"NO BUILD    {where} (faults.txt:{fault['at']}); see {log}", flush=True)
            elif equivalent:
                wrong += 1
                print(f"KILLED, BUT RECORDED AS EQUIVALENT {where}", flush=True)
            else:
                print(f"killed      {where}", flush=True)
    print(f"{len(faults)} faults: {survivors} survived unexplained, {len(stale) + wrong} "
          "to mend in the table", flush=True)
    if not options.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if survivors or stale or wrong else 0)


if __name__ == "__main__":
    main()
