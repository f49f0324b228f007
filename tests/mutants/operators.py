# SPDX-License-Identifier: MIT
"""The operator sweep: faults written by rule rather than by hand, over every line of the
project's C++ (or the lines asked for), each put into a copy of the project of its own, built,
and held first against the tests that run its line, then against the whole suite.
    operators.py [--file src/x.cpp] [--lines 10-40,52] [--jobs N] [--list] [--keep]

The faults come from clang's own parse of each file (Debian's python3-clang), so that nothing is
ever changed inside a string or a comment, and an operator is only ever one the compiler saw as
an operator. The rules:
  relational   < and <=, > and >=, each for the other
  equality     == and != each for the other
  logical      && and || each for the other
  not          a ! taken away, or put before a condition or a returned truth value
  constant     an integer or character constant one more and one less; a mask (an operand of
               &, |, ^) one bit wider and one narrower
  return       a returned truth value inverted, a returned number 0 (or 1 for 0), a returned
               pointer null
  removed      a call, an assignment, an increment, a check (an if), a break or a continue
               taken out
  swapped      two adjacent statements of those kinds in the other order
  argument     an argument replaced by its neighbour of the same type
A fault whose object code is the original's is equivalent by construction and not run; one that
does not compile is skipped. Survivors are listed; those recorded in equivalents.txt (the
file, the line's text, the rule and the replacement, and why no user can tell) are accepted.
Exits 1 if any survivor is not recorded.
"""
import argparse
import bisect
import concurrent.futures
import functools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import clang.cindex as ci

import sweep

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = sweep.ROOT
EQUIVALENTS = os.path.join(HERE, "equivalents.txt")
# The files that only the Windows programs and the page are built from, judged by the Windows
# contract under Wine and by the page's test in Chromium; left out unless asked for by name.
KINDS = {"src/platform/windows_": "windows", "src/platform/web_": "web"}
BUILDS = {"ctest": "build", "windows": "build-windows", "web": "build-web"}
TESTS = {"windows": "windows", "web": "web chromium"}


def kind_of(path):
    return next((k for start, k in KINDS.items() if path.startswith(start)), "ctest")

# A test that takes this long under a fault, when none takes a quarter of it without one, was
# hung by the fault.
HANG_SECONDS = 100
RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
EQUALITY = {"==": "!=", "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
BITWISE = {"&", "|", "^", "&=", "|=", "^="}
EXPRESSION_STATEMENTS = {
    ci.CursorKind.CALL_EXPR, ci.CursorKind.BINARY_OPERATOR,
    ci.CursorKind.COMPOUND_ASSIGNMENT_OPERATOR, ci.CursorKind.UNARY_OPERATOR,
    ci.CursorKind.UNEXPOSED_EXPR, ci.CursorKind.CXX_DELETE_EXPR,
}
INTEGER_TYPES = {
    ci.TypeKind.CHAR_S, ci.TypeKind.CHAR_U, ci.TypeKind.SCHAR, ci.TypeKind.UCHAR,
    ci.TypeKind.SHORT, ci.TypeKind.USHORT, ci.TypeKind.INT, ci.TypeKind.UINT, ci.TypeKind.LONG,
    ci.TypeKind.ULONG, ci.TypeKind.LONGLONG, ci.TypeKind.ULONGLONG,
}


# --- Writing the faults -------------------------------------------------------------------------

class source:
    """One file's bytes, its tokens, and the faults found in it so far."""

    def __init__(self, path, tu):
        self.path = path
        with open(os.path.join(ROOT, path), "rb") as f:
            self.text = f.read()
        self.tokens = [t for t in tu.get_tokens(extent=tu.get_extent(
            os.path.join(ROOT, path), (0, len(self.text))))
            if t.kind != ci.TokenKind.COMMENT]
        self.starts = [t.extent.start.offset for t in self.tokens]
        self.faults = {}
        self.names = {}

    def mine(self, cursor):
        start, end = cursor.extent.start.file, cursor.extent.end.file
        return start is not None and end is not None and \
            self.is_this(start.name) and self.is_this(end.name)

    def is_this(self, name):
        if name not in self.names:
            self.names[name] = os.path.realpath(name) == os.path.join(ROOT, self.path)
        return self.names[name]

    def span(self, cursor):
        return cursor.extent.start.offset, cursor.extent.end.offset

    def token_at_or_after(self, offset):
        i = bisect.bisect_left(self.starts, offset)
        return self.tokens[i] if i < len(self.tokens) else None

    def add(self, rule, start, end, put):
        original = self.text[start:end].decode()
        if put == original or "\n#" in original:
            return
        line = self.text[:start].count(b"\n") + 1
        self.faults.setdefault((start, end, put), {
            "in": self.path, "line": line, "rule": rule, "start": start, "end": end,
            "original": original, "put": put})


def integer_value(spelling):
    """The value of an integer constant and its suffix, or None when it is not plain."""
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)",
                     spelling)
    if not m:
        return None
    digits = m.group(1).replace("'", "")
    if digits[:2] in ("0x", "0X"):
        value, base = int(digits, 16), 16
    elif digits[:2] in ("0b", "0B"):
        value, base = int(digits[2:], 2), 2
    else:
        value, base = int(digits, 8 if digits.startswith("0") and len(digits) > 1 else 10), 10
    return value, base, m.group(2)


def spelled(value, base, suffix):
    return (hex(value) if base == 16 else str(value)) + suffix


CHARACTER_ESCAPES = {"\\0": 0, "\\n": 10, "\\r": 13, "\\t": 9, "\\\\": 92, "\\'": 39, '\\"': 34}


def character_value(spelling):
    m = re.fullmatch(r"'(.|\\.)'", spelling)
    if not m:
        return None
    body = m.group(1)
    return CHARACTER_ESCAPES.get(body, ord(body) if len(body) == 1 else None)


def character_spelled(value):
    if 32 <= value < 127 and chr(value) not in "'\\":
        return f"'{chr(value)}'"
    return f"'\\x{value:02x}'"


def operator_token(src, cursor):
    """The operator of a binary expression (built in, or a call of an overloaded one)."""
    children = list(cursor.get_children())
    if len(children) < 2:
        return None
    left = children[0]
    if cursor.kind == ci.CursorKind.CALL_EXPR:
        if not cursor.spelling.startswith("operator"):
            return None
        left = next((c for c in children if c.kind != ci.CursorKind.UNEXPOSED_EXPR or
                     not c.spelling.startswith("operator")), children[0])
    token = src.token_at_or_after(left.extent.end.offset)
    if token is None or token.extent.start.offset >= cursor.extent.end.offset:
        return None
    if cursor.kind == ci.CursorKind.CALL_EXPR and cursor.spelling != "operator" + token.spelling:
        return None
    return token


def condition_of(cursor):
    """The condition of an if, while or do statement, or of ?:."""
    children = list(cursor.get_children())
    if cursor.kind in (ci.CursorKind.IF_STMT, ci.CursorKind.WHILE_STMT):
        # An if with an initialiser or a declared condition has the declaration first.
        expressions = [c for c in children if c.kind.is_expression()]
        return expressions[0] if expressions and expressions[0] == children[0] else None
    if cursor.kind == ci.CursorKind.DO_STMT and len(children) == 2:
        return children[1]
    if cursor.kind == ci.CursorKind.CONDITIONAL_OPERATOR and len(children) == 3:
        return children[0]
    return None


def text_of(src, cursor):
    start, end = src.span(cursor)
    return src.text[start:end].decode()


def is_statement_expression(src, cursor):
    if cursor.kind not in EXPRESSION_STATEMENTS:
        return False
    text = text_of(src, cursor)
    if cursor.kind == ci.CursorKind.UNEXPOSED_EXPR:
        return "(" in text
    if cursor.kind == ci.CursorKind.BINARY_OPERATOR:
        token = operator_token(src, cursor)
        return token is not None and token.spelling == "="
    if cursor.kind == ci.CursorKind.UNARY_OPERATOR:
        return "++" in text or "--" in text
    return True


# What a statement may write to for its order to be seen to count for nothing: a variable, a
# member of one, an element at a constant place.
PLAIN_PLACE = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*|\[\d+\])*")


def written_place(src, cursor):
    """What an assignment or an increment writes, when that is a plain place, else None."""
    if any(c.kind == ci.CursorKind.CALL_EXPR for c in cursor.walk_preorder()):
        return None
    children = list(cursor.get_children())
    if cursor.kind in (ci.CursorKind.BINARY_OPERATOR,
                       ci.CursorKind.COMPOUND_ASSIGNMENT_OPERATOR) and len(children) == 2:
        place = text_of(src, children[0])
    elif cursor.kind == ci.CursorKind.UNARY_OPERATOR and len(children) == 1:
        place = text_of(src, children[0])
    else:
        return None
    return place if PLAIN_PLACE.fullmatch(place) else None


def independent(src, a, b):
    """Two statements that call nothing, each writing a plain place the other does not name:
    in either order they do the same."""
    places = (written_place(src, a), written_place(src, b))
    if None in places or places[0] == places[1]:
        return False

    def names(text, place):
        return re.search(r"(?<![\w.])" + re.escape(place) + r"(?![\w])", text) is not None
    return not names(text_of(src, b), places[0]) and not names(text_of(src, a), places[1])


def removable(src, cursor):
    return is_statement_expression(src, cursor) or cursor.kind in (
        ci.CursorKind.IF_STMT, ci.CursorKind.BREAK_STMT, ci.CursorKind.CONTINUE_STMT)


def cursors_of(src, tu):
    """Every cursor of the file's own code, not those of the headers it includes."""
    for top in tu.cursor.get_children():
        if src.mine(top):
            yield from top.walk_preorder()


def faults_of(src, tu):
    for cursor in cursors_of(src, tu):
        if not src.mine(cursor):
            continue
        kind = cursor.kind
        start, end = src.span(cursor)
        if kind in (ci.CursorKind.BINARY_OPERATOR, ci.CursorKind.COMPOUND_ASSIGNMENT_OPERATOR,
                    ci.CursorKind.CALL_EXPR):
            token = operator_token(src, cursor)
            if token is not None:
                s, e = token.extent.start.offset, token.extent.end.offset
                op = token.spelling
                for rule, table in (("relational", RELATIONAL), ("equality", EQUALITY),
                                    ("logical", LOGICAL)):
                    if op in table:
                        src.add(rule, s, e, table[op])
        if kind == ci.CursorKind.UNARY_OPERATOR:
            first = src.token_at_or_after(start)
            if first is not None and first.spelling == "!":
                src.add("not", start, first.extent.end.offset, "")
        condition = condition_of(cursor)
        if condition is not None:
            cs, ce = src.span(condition)
            src.add("not", cs, ce, "!(" + src.text[cs:ce].decode() + ")")
        if kind == ci.CursorKind.INTEGER_LITERAL:
            token = src.token_at_or_after(start)
            if token is None or token.extent.start.offset != start:
                continue
            parsed = integer_value(token.spelling)
            if parsed is None:
                continue
            value, base, suffix = parsed
            e = token.extent.end.offset
            src.add("constant", start, e, spelled(value + 1, base, suffix))
            if value > 0:
                src.add("constant", start, e, spelled(value - 1, base, suffix))
            i = bisect.bisect_left(src.starts, start)
            neighbours = {src.tokens[i - 1].spelling if i > 0 else "",
                          src.tokens[i + 1].spelling if i + 1 < len(src.tokens) else ""}
            in_mask = bool(neighbours & BITWISE) or base == 16
            if in_mask and value > 1:
                src.add("constant", start, e, spelled(value | (value << 1), base, suffix))
                narrower = value & (value >> 1) or value >> 1
                src.add("constant", start, e, spelled(narrower, base, suffix))
        if kind == ci.CursorKind.CHARACTER_LITERAL:
            token = src.token_at_or_after(start)
            value = character_value(token.spelling) if token is not None else None
            if value is not None:
                e = token.extent.end.offset
                src.add("constant", start, e, character_spelled((value + 1) % 128))
                if value > 0:
                    src.add("constant", start, e, character_spelled(value - 1))
        if kind == ci.CursorKind.RETURN_STMT:
            children = list(cursor.get_children())
            if children:
                value = children[0]
                vs, ve = src.span(value)
                text = src.text[vs:ve].decode()
                type_kind = value.type.get_canonical().kind
                if type_kind == ci.TypeKind.BOOL:
                    opposite = {"true": "false", "false": "true"}.get(text, "!(" + text + ")")
                    src.add("return", vs, ve, opposite)
                elif type_kind in INTEGER_TYPES:
                    src.add("return", vs, ve, "1" if text == "0" else "0")
                elif type_kind == ci.TypeKind.POINTER and text != "nullptr":
                    src.add("return", vs, ve, "nullptr")
        if kind == ci.CursorKind.COMPOUND_STMT:
            statements = list(cursor.get_children())
            for statement in statements:
                if removable(src, statement) and src.mine(statement):
                    s, e = src.span(statement)
                    src.add("removed", s, e, "{}" if statement.kind == ci.CursorKind.IF_STMT
                            else "(void)0")
            for a, b in zip(statements, statements[1:]):
                if is_statement_expression(src, a) and is_statement_expression(src, b) and \
                        src.mine(a) and src.mine(b) and not independent(src, a, b):
                    a_start, a_end = src.span(a)
                    b_start, b_end = src.span(b)
                    between = src.text[a_end:b_start].decode()
                    src.add("swapped", a_start, b_end,
                            text_of(src, b) + between + text_of(src, a))
        if kind == ci.CursorKind.CALL_EXPR and not cursor.spelling.startswith("operator"):
            arguments = [a for a in cursor.get_arguments() if src.mine(a)]
            for a, b in zip(arguments, arguments[1:]):
                if a.type.get_canonical().spelling != b.type.get_canonical().spelling:
                    continue
                a_start, a_end = src.span(a)
                b_start, b_end = src.span(b)
                if a_end > b_start:
                    continue
                src.add("argument", a_start, a_end, text_of(src, b))
                src.add("argument", b_start, b_end, text_of(src, a))


def compile_arguments(build, path):
    """The compiler's arguments for `path` in the build's compile_commands.json, fit for clang."""
    listed = os.path.join(build, "compile_commands.json")
    if not os.path.exists(listed):
        return None, None
    with open(listed) as f:
        commands = json.load(f)
    full = os.path.join(ROOT, path)
    for entry in commands:
        if os.path.realpath(os.path.join(entry["directory"], entry["file"])) != full:
            continue
        words = entry.get("arguments") or shlex.split(entry["command"])
        keep = []
        skip = False
        for w in words[1:]:
            if skip:
                skip = False
                continue
            if w in ("-o", "-c", "-Werror"):
                skip = w == "-o"
                continue
            if w == full or w.endswith(path):
                continue
            if w.startswith("@"):  # a response file of CMake's
                with open(os.path.join(entry["directory"], w[1:])) as f:
                    keep += shlex.split(f.read())
                continue
            keep.append(w)
        compiler = os.path.basename(words[0])
        if compiler not in ("c++", "g++", "clang++") and not compiler.startswith(("g++-",
                                                                                 "clang++-")):
            keep = cross_arguments(words[0]) + keep
        return keep, entry["directory"]
    return None, None


def cross_arguments(compiler):
    """What clang needs to read a file as a cross compiler reads it: its target and its C++
    headers (not a GCC's own built-in headers, which only that GCC understands)."""
    target = subprocess.run([compiler, "-dumpmachine"], check=True, capture_output=True,
                            text=True).stdout.strip()
    listing = subprocess.run([compiler, "-E", "-x", "c++", "-", "-v"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True).stderr.split("\n")
    begin = listing.index("#include <...> search starts here:")
    folders = [line.strip() for line in listing[begin + 1:listing.index("End of search list.")]]
    resources = subprocess.run(["clang", "-print-resource-dir"], check=True, capture_output=True,
                               text=True).stdout.strip()
    arguments = [f"--target={target}", "-resource-dir", resources, "-nostdinc++"]
    for folder in folders:
        if "/c++" in folder or "/lib/gcc/" not in folder:
            arguments += ["-isystem", folder.replace(" (framework directory)", "")]
    return arguments


def all_faults(builds, paths, lines):
    """Every fault the rules write in `paths`, within `lines` (a set, or None for all)."""
    index = ci.Index.create()
    faults = []
    for path in paths:
        # A header's faults come from the parse of the file of the same name.
        unit = path[:-2] + ".cpp" if path.endswith(".h") else path
        args, directory = compile_arguments(builds[kind_of(path)], unit)
        if args is None:
            if not path.endswith(".h"):  # a header of declarations alone has no file of its own
                print(f"{path}: not in the build, skipped", file=sys.stderr)
            continue
        here = os.getcwd()
        os.chdir(directory)
        try:
            tu = index.parse(os.path.join(ROOT, unit), args=args)
        finally:
            os.chdir(here)
        errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
        if errors:
            sys.exit(f"{path}: clang could not parse it: {errors[0]}")
        src = source(path, tu)
        faults_of(src, tu)
        faults += sorted((f for f in src.faults.values() if lines is None or f["line"] in lines),
                         key=lambda f: (f["start"], f["end"], f["put"]))
    return faults


# --- Which tests run which lines ----------------------------------------------------------------

def coverage_map(folder, jobs):
    """Each line of src/ and the tests that ran it, from a build of clang's source coverage in
    `folder`, every test run alone with its own profile; and how long each test took."""
    cached = os.path.join(folder, "lines.json")
    if os.path.exists(cached):
        with open(cached) as f:
            saved = json.load(f)
        return {k: set(v) for k, v in saved["lines"].items()}, saved["seconds"]
    # Counters kept in the profile's file as they count, so that a process that ends by _Exit
    # or a signal, as many of the tests make the programs end, still tells what it ran.
    flags = "-fprofile-instr-generate -fcoverage-mapping -mllvm -runtime-counter-relocation"
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_C_COMPILER=clang",
                    "-DCMAKE_CXX_COMPILER=clang++", "-DBUILD_TESTING=ON",
                    "-DTUNSKEL_REQUIRE_TEST_TOOLS=ON", "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DCMAKE_CXX_FLAGS={flags}",
                    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate",
                    "-DCMAKE_MODULE_LINKER_FLAGS=-fprofile-instr-generate"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", str(jobs)], check=True,
                   stdout=subprocess.DEVNULL)
    tests = names_of_tests(folder)
    profiles = os.path.join(folder, "profiles")
    shutil.rmtree(profiles, ignore_errors=True)
    os.makedirs(profiles)
    os.chmod(profiles, 0o1777)  # also for the programs the tests run as another user
    programs = [os.path.join(folder, p) for p in
                ("tunskel", "tunskel-decode", "tunskel-batch", "tests/unit_tests",
                 "tests/end_to_end_tests")]
    seconds = {}

    def cover(numbered):
        number, name = numbered
        where = os.path.join(profiles, str(number))
        os.makedirs(where)
        os.chmod(where, 0o1777)
        env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(where, "%c%p.profraw"))
        began = time.monotonic()
        subprocess.run(["ctest", "--test-dir", folder, "-R", "^" + re.escape(name) + "$"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds[name] = time.monotonic() - began
        raw = [os.path.join(where, n) for n in os.listdir(where) if n.endswith(".profraw")]
        if not raw:
            return name, set()
        merged = where + ".profdata"
        # A program the test killed while it wrote its profile leaves that one corrupt.
        if subprocess.run(["llvm-profdata", "merge", "-sparse", "-failure-mode=all", "-o",
                           merged] + raw, stderr=subprocess.DEVNULL).returncode != 0:
            shutil.rmtree(where)
            return name, set()
        export = subprocess.run(
            ["llvm-cov", "export", "-format=lcov", "-instr-profile", merged, programs[0]] +
            [a for p in programs[1:] for a in ("-object", p)],
            capture_output=True, text=True).stdout
        ran = set()
        current = None
        for line in export.splitlines():
            if line.startswith("SF:"):
                path = os.path.relpath(line[3:], ROOT)
                current = path if path.startswith("src/") else None
            elif line.startswith("DA:") and current:
                number_text, count = line[3:].split(",")[:2]
                if int(count) > 0:
                    ran.add(f"{current}:{number_text}")
        shutil.rmtree(where)
        os.remove(merged)
        return name, ran

    lines = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for name, ran in pool.map(cover, enumerate(tests)):
            for line in ran:
                lines.setdefault(line, set()).add(name)
    with open(cached, "w") as f:
        json.dump({"lines": {k: sorted(v) for k, v in lines.items()}, "seconds": seconds}, f)
    return lines, seconds


def names_of_tests(build):
    listed = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                            capture_output=True, text=True).stdout
    return [t["name"] for t in json.loads(listed)["tests"]]


# --- Equivalents recorded by hand ---------------------------------------------------------------

def equivalents_in(path):
    """The recorded equivalents: blocks of in, rule, line (the text of the fault's first line),
    original, put and why, original and put escaped as in faults.txt."""
    if not os.path.exists(path):
        return []
    keys = ("in", "rule", "line", "original", "put", "why")
    return sweep.blocks_in(path, keys, keys, escaped=("original", "put"))


def first_line(fault):
    with open(os.path.join(ROOT, fault["in"]), encoding="utf-8") as f:
        return f.read().split("\n")[fault["line"] - 1].strip()


def final_outcome(fault, equivalents):
    """What became of a judged fault, a survivor recorded as equivalent counted as such."""
    survived = fault["outcome"] == "survived"
    return "equivalent" if survived and recorded(fault, equivalents) else fault["outcome"]


def recorded(fault, equivalents):
    for e in equivalents:
        if (e["in"], e["rule"], e["original"], e["put"]) == \
                (fault["in"], fault["rule"], fault["original"], fault["put"]) and \
                e["line"] == first_line(fault):
            return e
    return None


def escaped(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


# --- Judging each fault in a copy of its own ----------------------------------------------------

def stripped_objects(project, path):
    """The object files built from `path` in the copy, without their debugging sections (which
    tell lines and columns, not what the code does)."""
    names = {os.path.basename(path) + ".o", os.path.basename(path) + ".obj"}
    found = {}
    for folder, _, files in os.walk(os.path.join(project.folder, BUILDS[kind_of(path)])):
        for name in names & set(files):
            if not folder.endswith(os.path.dirname(path)):
                continue
            full = os.path.join(folder, name)
            out = full + ".stripped"
            # (objcopy knows no WebAssembly; the page is built without debugging sections.)
            if subprocess.run(["objcopy", "--strip-debug", full, out],
                              stderr=subprocess.DEVNULL).returncode != 0:
                shutil.copy(full, out)
            with open(out, "rb") as f:
                found[full] = f.read()
            os.remove(out)
    return found


def judged(fault, project, lines, seconds, all_tests):
    """killed, hung, survived, same code or did not compile, and the tests that ran."""
    path = os.path.join(project.folder, fault["in"])
    kind = kind_of(fault["in"])
    if not hasattr(project, "originals"):
        project.originals = {}
        project.failing = set()
        if kind == "ctest":
            if not project.build(kind):
                return "copy did not build", []
            # What fails in the copy without any fault (the packaged programs' hardening, which
            # a build without optimisation lacks) can judge no fault.
            project.failing = failing(project, all_tests, seconds)
    if fault["in"] not in project.originals:
        if not project.build(kind):
            return "copy did not build", []
        project.originals[fault["in"]] = stripped_objects(project, fault["in"])
    all_tests = [t for t in all_tests if t not in project.failing]
    with open(path, "rb") as f:
        original = f.read()
    try:
        with open(path, "wb") as f:
            f.write(original[:fault["start"]] + fault["put"].encode() + original[fault["end"]:])
        if not project.build(kind):
            return "did not compile", []
        # (A header has no object file of its own to compare.)
        if project.originals[fault["in"]] and \
                stripped_objects(project, fault["in"]) == project.originals[fault["in"]]:
            return "same code", []
        if kind != "ctest":  # the whole of the contract, or of the page's test
            return ("survived" if project.held_against(TESTS[kind]) else "killed"), []
        last = fault["line"] + fault["original"].count("\n")
        near = set()
        for line in range(fault["line"], last + 1):
            near |= lines.get(f"{fault['in']}:{line}", set())
        outcome = held(project, near, seconds)
        if outcome == "survived":
            # A line no test is seen to run (a constant of a header, a way out that ends the
            # process before its profile is written) is run by the tests of its file, if any.
            rest = [t for t in all_tests if t not in near]
            unit = fault["in"][:-2] + ".cpp" if fault["in"].endswith(".h") else fault["in"]
            related = tests_of(lines, (fault["in"], unit)) - near if not near else set()
            outcome = held(project, [t for t in rest if t in related], seconds)
            if outcome == "survived":
                outcome = held(project, [t for t in rest if t not in related], seconds)
            if outcome != "survived":  # seen only where the coverage could not follow
                outcome = "killed by the rest" if outcome == "killed" else outcome
        return outcome, near
    finally:
        with open(path, "wb") as f:
            f.write(original)


def end_what_is_left(folder):
    """Kills what a test that ran out of time left running: a fault that loops goes on looping
    once ctest has given up on its test, and would take a core from every fault after it."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                marked = f"TUNSKEL_MUTANT_COPY={folder}".encode() in f.read().split(b"\0")
            program = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if marked or program.startswith(folder + "/"):
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass


def tests_of(lines, paths):
    """The tests that run any line of these files."""
    found = set()
    for where, tests in lines.items():
        if where.rsplit(":", 1)[0] in paths:
            found |= tests
    return found


def held(project, tests, seconds):
    """survived when the tests pass, killed when one fails, hung when one runs out of time.
    ctest starts the longest first; the tests are given it the quickest first, in rounds by how
    long they take, so that a fault a quick test sees costs no more than that test."""
    project.killed_by = []
    rounds = [[t for t in tests if low <= seconds.get(t, 0) < high]
              for low, high in ((0, 0.5), (0.5, 3), (3, float("inf")))]
    for group in filter(None, rounds):
        found = run_tests(project, group, stop=True)
        if found:
            project.killed_by = [name for name, _ in found]
            timed_out = any(how == "Timeout" for _, how in found)
            return "hung" if timed_out else "killed"
    return "survived"


def run_tests(project, tests, stop):
    """The tests that failed, each with how ctest saw it fail."""
    pattern = "^(" + "|".join(re.escape(t) for t in tests) + ")$"
    log_size = os.path.getsize(project.log) if os.path.exists(project.log) else 0
    marked = dict(os.environ, TUNSKEL_MUTANT_COPY=project.folder)
    passed = project.run(["ctest", "--test-dir", "build", "-j", "2", "-R", pattern] +
                         (["--stop-on-failure"] if stop else []), env=marked)
    end_what_is_left(project.folder)
    if passed:
        return []
    with open(project.log, errors="replace") as f:
        f.seek(log_size)
        printed = f.read()
    listed = printed.split("The following tests FAILED:")[-1]
    found = re.findall(r"^\s+\d+ - (.+?) \((\w[^)]*)\)$", listed, re.M)
    return found or [("?", "Failed")]


def failing(project, tests, seconds):
    """The tests that fail in the copy as it is, run twice, so that one that fails only now and
    then is known too."""
    found = set()
    for _ in range(2):
        found |= {name for name, _ in run_tests(project, [t for t in tests if t not in found],
                                                stop=False)}
    if found:
        with open(project.log, "a") as log:
            log.write("failing without a fault, so left out: " + ", ".join(sorted(found)) + "\n")
    return found


@functools.lru_cache(maxsize=None)
def changed_lines(since, path):
    """The lines of `path` that differ from the commit `since`."""
    diff = subprocess.run(["git", "diff", "-U0", since, "--", path], cwd=ROOT, check=True,
                          capture_output=True, text=True).stdout
    lines = set()
    for m in re.finditer(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", diff, re.M):
        first, count = int(m.group(1)), int(m.group(2) or 1)
        lines.update(range(first, first + count))
    return lines


OUTCOMES = ("killed", "killed by the rest", "hung", "survived", "equivalent", "same code",
            "did not compile")


def judged_faults(report, written):
    """The report's faults that the rules still write (all of them, when `written` is None),
    each as it was last judged."""
    last = {}
    with open(report) as f:
        for line in f:
            r = json.loads(line)
            key = (r["in"], r["start"], r["end"], r["put"])
            if written is None or key in written:
                last[key] = r
    return list(last.values())


def table_of(report, equivalents, counts=None, written=None):
    """Prints each file's faults by outcome: of `counts`, or of every fault in the report."""
    if report:
        counts = {}
        for r in judged_faults(report, written):
            per_file = counts.setdefault(r["in"], {})
            outcome = final_outcome(r, equivalents)
            per_file[outcome] = per_file.get(outcome, 0) + 1
    print(f"\n{'file':28}" + "".join(f"{o:>20}" for o in ("faults",) + OUTCOMES))
    for path in sorted(counts):
        c = counts[path]
        print(f"{path:28}{sum(c.values()):>20}" + "".join(f"{c.get(o, 0):>20}" for o in OUTCOMES))


def recordable(fault):
    """The fault as a block of equivalents.txt, its reason left to be written."""
    return (f"\nin: {fault['in']}\nrule: {fault['rule']}\nline: {first_line(fault)}\n"
            f"original: {escaped(fault['original'])}\nput: {escaped(fault['put'])}\nwhy: ")


def parsed_lines(text):
    if not text:
        return None
    lines = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        lines.update(range(int(first), int(last or first) + 1))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--file", action="append", help="src/x.cpp (all of src/ if left out)")
    parser.add_argument("--lines", help="only these lines of the file: 10-40,52")
    parser.add_argument("--since", help="only the lines changed since this commit")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--list", action="store_true", help="list the faults, run nothing")
    parser.add_argument("--keep", action="store_true", help="keep the copies and their logs")
    parser.add_argument("--coverage", default=os.path.join(ROOT, "build-coverage"),
                        help="the build of clang's source coverage, made if missing")
    parser.add_argument("--report", help="write each fault and what became of it here")
    parser.add_argument("--again", action="store_true",
                        help="with --resume, judge again the report's unrecorded survivors")
    parser.add_argument("--table", action="store_true",
                        help="the report's table and unrecorded survivors, run nothing")
    parser.add_argument("--resume", action="store_true",
                        help="go on with the faults not yet in the report")
    parser.add_argument("--sample", type=int,
                        help="every Nth fault only, the same ones each run: a quick measure")
    options = parser.parse_args()
    paths = options.file or sorted(
        os.path.relpath(os.path.join(folder, n), ROOT)
        for folder, _, names in os.walk(os.path.join(ROOT, "src")) for n in names
        if n.endswith((".cpp", ".h")) and kind_of(os.path.relpath(os.path.join(folder, n), ROOT)) == "ctest")
    # The largest files last, so that the others' outcomes are complete first.
    paths.sort(key=lambda p: os.path.getsize(os.path.join(ROOT, p)))
    builds = {k: os.path.join(ROOT, b) for k, b in BUILDS.items()}
    builds["ctest"] = options.build
    faults = all_faults(builds, paths, parsed_lines(options.lines))
    if options.since:
        faults = [f for f in faults if f["line"] in changed_lines(options.since, f["in"])]
    if options.sample:
        faults = faults[::options.sample]
    if options.table:
        equivalents = equivalents_in(EQUIVALENTS)
        written = {(f["in"], f["start"], f["end"], f["put"]) for f in faults}
        table_of(options.report, equivalents, written=written)
        for r in judged_faults(options.report, written):
            if final_outcome(r, equivalents) == "survived":
                print(recordable(r))
        return
    if options.list:
        for f in faults:
            print(f"{f['in']}:{f['line']}: {f['rule']}: {f['original']!r} -> {f['put']!r}")
        print(f"{len(faults)} faults")
        return
    equivalents = equivalents_in(EQUIVALENTS)
    began = time.monotonic()
    lines, seconds = {}, {}
    if any(kind_of(f["in"]) == "ctest" for f in faults):
        lines, seconds = coverage_map(options.coverage, options.jobs)
    all_tests = sorted(seconds, key=lambda t: seconds[t])
    print(f"{len(faults)} faults; which tests run each line found in "
          f"{time.monotonic() - began:.0f} s", flush=True)
    scratch = tempfile.mkdtemp(prefix="operators-")
    # Built without optimisation or debugging sections, which only slow each build; a warning is
    # an error, as in the project's own test, so a fault the compiler warns of does not compile.
    copies = sweep.copies_of_the_project(
        scratch, ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0",
                  "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
                  "-DCMAKE_C_FLAGS_DEBUG=-O0", f"-DTUNSKEL_TEST_TIMEOUT={HANG_SECONDS}"])

    def run_one(fault):
        began = time.monotonic()
        def judge(project):
            project.killed_by = []
            return judged(fault, project, lines, seconds, all_tests) + (project.killed_by,)
        outcome, near, by = copies.use(judge)
        return outcome, near, by, time.monotonic() - began

    # Each worker builds and tests with two jobs, so that every core is busy.
    workers = max(1, min(len(faults), options.jobs // 2 or 1))
    counts = {}
    unexplained = []
    report = None
    if options.report:
        done_before = set()
        if options.resume and os.path.exists(options.report):
            with open(options.report) as f:
                for line in f:
                    r = json.loads(line)
                    done_before.add((r["in"], r["start"], r["end"], r["put"]))
        if options.again:  # the survivors not recorded, once tests have been added for them
            equivalents = equivalents_in(EQUIVALENTS)
            done_before = {(r["in"], r["start"], r["end"], r["put"])
                           for r in judged_faults(options.report, None)
                           if final_outcome(r, equivalents) != "survived"}
        faults = [f for f in faults if (f["in"], f["start"], f["end"], f["put"]) not in done_before]
        report = open(options.report, "a" if options.resume else "w")
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        ended = {pool.submit(run_one, f): f for f in faults}
        for done in concurrent.futures.as_completed(ended):
            fault = ended[done]
            outcome, near, by, took = done.result()
            outcome = final_outcome(dict(fault, outcome=outcome), equivalents)
            per_file = counts.setdefault(fault["in"], {})
            per_file[outcome] = per_file.get(outcome, 0) + 1
            where = f"{fault['in']}:{fault['line']}"
            change = f"{fault['rule']}: {fault['original']!r} -> {fault['put']!r}"
            if outcome == "survived":
                unexplained.append(fault)
                print(f"SURVIVED  {where}: {change}", flush=True)
            elif outcome in ("copy did not build",):
                sys.exit(f"the copy of the project does not build; see {scratch}")
            if report:
                report.write(json.dumps(dict(fault, outcome=outcome, tests=len(near), by=by,
                                             seconds=round(took, 1))) + "\n")
                report.flush()
    if report:
        report.close()
        table_of(options.report, equivalents)
    else:
        table_of(None, equivalents, counts)
    print(f"{len(faults)} faults in {time.monotonic() - began:.0f} s; {len(unexplained)} "
          f"survived unexplained", flush=True)
    for fault in unexplained:  # ready to be recorded, once the reason is known
        print(recordable(fault))
    if not options.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if unexplained else 0)

if __name__ == "__main__":
    main()
