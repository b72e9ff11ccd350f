#!/usr/bin/env python3
"""Mutation testing of the plug-in's own sources (host/, send/, plugin/).

Each mutant is one small slip of the kind a developer makes: a negated or
dropped condition, a swapped comparison, a constant off by one, a deleted
call, an early return, a dropped catch clause, a string off by a character.
It is written into a scratch copy of the sources, the plug-in and what the
tests need are rebuilt, and the GoogleTest suite runs against it with a time
limit. A failing test, a crash or a hang catches the mutant; a suite that
passes lets it survive. Mutants that no input can tell from the original are
listed, each with its reason, in tests/equivalent_mutants.txt and not run.

Results are kept in the scratch folder: a second run goes on where the first
stopped, and runs again what a change to the file or to the tests could
decide differently.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import threading
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT_DIRS = ("plugin", "send", "host")
EQUIVALENTS = os.path.join("tests", "equivalent_mutants.txt")
DEV_KEY = "0" * 40
# The fuzzer's budget alone is a minute; the mutants meet the rest of the suite.
DEFAULT_FILTER = "-HostProtocolFuzz.NoSequenceBreaksTheContract"
# The suite in two rounds, the tests that take milliseconds first: most
# mutants fail one of them, and the tests that start processes and wait for
# them run only for the rest.
SLOW_TESTS = ("SendWorkflow.*:Launcher.*:LauncherResult.*:CrashGuard.*:"
              "HostProtocolFuzz.ShrinksAFailureToTheStepsThatCauseItAndReplaysItBySeed")
ROUNDS = {DEFAULT_FILTER: ["-HostProtocolFuzz.*:" + SLOW_TESTS, SLOW_TESTS]}
# The test program stands for the host: it is built once, from the sources as
# they are, so a slip in a shared header (an interface's IID, say) meets a
# host that was built right. Only the launcher, which the test program also
# calls directly, is linked into it again with each of its mutants.
TEST_PROGRAM_PARTS = ("send/launcher", "send/win_handles.h", "send/messages")

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype",
            "static_assert", "noexcept", "throw", "new", "delete", "else", "do", "case", "default"}


# --- reading the sources -----------------------------------------------------

def mask(text, literals=None, keep_literals=False):
    """The text with comments, preprocessor lines and the insides of string and
    character literals blanked (same length, newlines kept), so that patterns
    match code only. String literals' (open, close) quote positions go to
    `literals` when given."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for j in range(i, end):
                if out[j] != "\n":
                    out[j] = " "
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    if not keep_literals:
                        out[j] = "_"
                    j += 1
                if not keep_literals:
                    out[j] = "_"
                j += 1
            if c == "\"" and literals is not None:
                literals.append((i, j))
            i = j + 1
            continue
        i += 1
    return "".join(out)


def matching(masked, open_pos):
    """Index of the bracket closing the one at open_pos."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opener = masked[open_pos]
    closer = pairs[opener]
    depth = 0
    for j in range(open_pos, len(masked)):
        if masked[j] == opener:
            depth += 1
        elif masked[j] == closer:
            depth -= 1
            if depth == 0:
                return j
    return -1


def top_level_split(masked, start, end, separators):
    """Splits masked[start:end] at separators outside brackets: [(s, e, sep_before)]."""
    parts, depth, last, sep_before = [], 0, start, None
    i = start
    while i < end:
        c = masked[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            for sep in separators:
                if masked.startswith(sep, i):
                    parts.append((last, i, sep_before))
                    sep_before = sep
                    last = i + len(sep)
                    i += len(sep) - 1
                    break
        i += 1
    parts.append((last, end, sep_before))
    return parts


class Mutant:
    def __init__(self, path, text, op, edits, insert_after_includes=None, shown=None):
        self.path = path
        self.op = op
        self.edits = sorted(edits)  # [(start, end, replacement)], not overlapping
        self.prelude = insert_after_includes
        start = self.edits[0][0]
        self.line = text.count("\n", 0, start) + 1
        line_start = text.rfind("\n", 0, start) + 1
        line_end = text.find("\n", start)
        line_end = len(text) if line_end < 0 else line_end
        # Described without comments, so a comment edited leaves the key as it was.
        before = (shown or text)[line_start:line_end]
        after = before
        for s, e, r in reversed(self.edits):
            if s >= line_start and e <= line_end:
                after = after[: s - line_start] + r + after[e - line_start:]
            elif s >= line_start and s <= line_end:
                after = after[: s - line_start] + r
        self.before = " ".join(before.split())
        self.after = " ".join(after.split())
        self.key = "%s [%s] %s => %s" % (path, op, self.before, self.after)

    def apply(self, text):
        for s, e, r in reversed(self.edits):
            text = text[:s] + r + text[e:]
        if self.prelude:
            includes = list(re.finditer(r"^#include[^\n]*\n", text, re.M))
            at = includes[-1].end() if includes else 0
            text = text[:at] + self.prelude + "\n" + text[at:]
        return text


NAMED_SWAPS = [
    ("VARIANT_TRUE", "VARIANT_FALSE"), ("VARIANT_FALSE", "VARIANT_TRUE"),
    ("TRUE", "FALSE"), ("FALSE", "TRUE"), ("true", "false"), ("false", "true"),
    ("S_OK", "E_FAIL"), ("E_FAIL", "S_OK"), ("E_POINTER", "E_FAIL"),
    ("E_NOINTERFACE", "E_NOTIMPL"), ("E_NOTIMPL", "E_NOINTERFACE"), ("E_OUTOFMEMORY", "E_FAIL"),
    ("IDCANCEL", "IDOK"), ("MB_OK", "MB_OKCANCEL"), ("MB_OKCANCEL", "MB_OK"),
    ("MB_ICONERROR", "MB_ICONWARNING"), ("MB_ICONQUESTION", "MB_ICONINFORMATION"),
    ("VT_BSTR", "VT_LPWSTR"), ("VT_BOOL", "VT_I2"), ("VT_BYREF", "VT_EMPTY"),
    ("CP_ACP", "CP_UTF8"), ("ERROR_SUCCESS", "ERROR_MORE_DATA"),
    ("HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"),
    ("IID_IUnknown", "IID_IClassFactory"), ("IID_IDispatch", "IID_IClassFactory"),
    ("IID_ISupportErrorInfo", "IID_IErrorInfo"),
]

RELOPS = {"==": "!=", "!=": "==", "<": "<=", "<=": "<", ">": ">=", ">=": ">"}
RETURN_VALUES = [
    (re.compile(r"\bvoid\s*\*$"), "nullptr"),
    (re.compile(r"\bvoid$"), ""),
    (re.compile(r"\bHRESULT$"), "S_OK"),
    (re.compile(r"\b(ULONG|UINT|DWORD|long|int|size_t|UINT32)$"), "0"),
    (re.compile(r"\bbool$"), "false"),
    (re.compile(r"\bBOOL$"), "FALSE"),
    (re.compile(r"\bVARIANT_BOOL$"), "VARIANT_FALSE"),
    (re.compile(r"(\bBSTR|\*)$"), "nullptr"),
]
NEVER_THROWN = ("namespace { struct MutantNeverThrown final : ::dropwell::_com_error { "
                "MutantNeverThrown() noexcept : ::dropwell::_com_error(0) {} }; }")


def skipped_spans(path, text, masked):
    """Spans whose slips are not behaviour: optimiser hints, and the slot
    placeholders of the host's interface tables (their numbers only name them)."""
    spans = []
    for m in re.finditer(r"__builtin_expect\(", masked):
        close = matching(masked, m.end() - 1)
        comma = masked.rfind(",", m.end(), close)
        spans.append((comma, close))
    for m in re.finditer(r"\bstatic_assert\(", masked):
        spans.append((m.start(), matching(masked, m.end() - 1)))
    for m in re.finditer(r"\bDW_GAP\(\d+\)", masked):
        spans.append((m.start(), m.end()))
    for m in re.finditer(r"#\s*pragma[^\n]*", text):
        spans.append((m.start(), m.end()))
    for m in re.finditer(r"\)\s*=\s*0\s*;", masked):  # pure virtual: "= 0" is syntax
        spans.append((m.start(), m.end()))
    return spans


def in_spans(pos, spans):
    return any(s <= pos < e for s, e in spans)


def conditions(masked):
    """(open, close) of each if/while condition, and the condition part of each for."""
    out = []
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        close = matching(masked, m.end() - 1)
        if close > 0:
            out.append((m.end(), close))
    for m in re.finditer(r"\bfor\s*\(", masked):
        close = matching(masked, m.end() - 1)
        parts = top_level_split(masked, m.end(), close, [";"])
        if len(parts) == 3 and masked[parts[1][0]:parts[1][1]].strip():
            s, e, _ = parts[1]
            while masked[s] == " ":
                s += 1
            out.append((s, e))
    return out


def statement_starts(masked):
    starts = set()
    for m in re.finditer(r"[{};]|\belse\b", masked):
        starts.add(m.end())
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        close = matching(masked, m.end() - 1)
        if close > 0:
            starts.add(close + 1)
    return sorted(starts)


def function_bodies(masked):
    """(brace position, return type text, name) of each function definition."""
    out = []
    for m in re.finditer(r"\{", masked):
        brace = m.start()
        head_end = brace
        # Qualifiers between the parameter list and the body.
        head = masked[:brace].rstrip()
        head = re.sub(r"(\s*\b(const|noexcept|override|final)\b)+$", "", head)
        if not head.endswith(")"):
            continue
        close = len(head) - 1
        depth, open_pos = 0, -1
        for j in range(close, -1, -1):
            if masked[j] == ")":
                depth += 1
            elif masked[j] == "(":
                depth -= 1
                if depth == 0:
                    open_pos = j
                    break
        if open_pos < 0:
            continue
        before = masked[:open_pos].rstrip()
        name_m = re.search(r"([~\w:]+)$", before)
        if not name_m:
            continue
        name = name_m.group(1)
        if name.split("::")[-1] in KEYWORDS or before.endswith("]"):
            continue
        # Where the declaration starts: after the previous statement or label.
        decl_start = max(before.rfind(";", 0, name_m.start()), before.rfind("}", 0, name_m.start()),
                         before.rfind("{", 0, name_m.start()), before.rfind(":\n", 0, name_m.start()))
        decl = before[decl_start + 1: name_m.start()]
        decl = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", decl)
        decl = re.sub(r"template\s*<[^>]*>", " ", decl)
        decl = re.sub(r"extern\s+\"_*\"", " ", decl)
        decl = re.sub(r"\b(inline|static|virtual|constexpr|explicit|WINAPI|STDMETHODCALLTYPE|public|private|protected)\b",
                      " ", decl)
        decl = re.sub(r"\[\[\w+\]\]", " ", decl)
        decl = " ".join(decl.replace(":", " ").split()) if decl.strip().endswith(":") else " ".join(decl.split())
        if "=" in decl or "(" in decl or ")" in decl:
            continue
        out.append((brace, decl, name, head_end))
    return out


def generate(path, text):
    literals = []
    masked = mask(text, literals)
    shown = mask(text, keep_literals=True)
    skip = skipped_spans(path, text, masked)
    mutants = []

    def add(op, edits, prelude=None):
        if any(in_spans(s, skip) for s, _, _ in edits):
            return
        mutants.append(Mutant(path, text, op, edits, prelude, shown))

    # Conditions: negated, dropped (always taken), an operand dropped.
    for s, e in conditions(masked):
        cond = text[s:e]
        if re.match(r"\s*(const\s+)?[\w:<>]+[\s*&]+\w+\s*=[^=]", masked[s:e]):
            continue  # a declaration: what it declares is the condition, and its slips are the value's
        add("negate condition", [(s, e, "!(" + cond + ")")])
        if masked[s:e].strip() not in ("true", "false"):
            add("drop condition", [(s, e, "true")])
        parts = top_level_split(masked, s, e, ["&&", "||"])
        if len(parts) > 1:
            for k, (ps, pe, sep) in enumerate(parts):
                if k == 0:
                    add("drop operand", [(ps, parts[1][0], "")])
                else:
                    add("drop operand", [(parts[k - 1][1], pe, "")])

    # Comparisons and logical operators, where they stand between spaces.
    for m in re.finditer(r"(?<= )(==|!=|<=|>=|<|>)(?= )", masked):
        add("swap %s" % m.group(1), [(m.start(), m.end(), RELOPS[m.group(1)])])
    for m in re.finditer(r"(?<= )(&&|\|\|)(?= )", masked):
        add("swap %s" % m.group(1), [(m.start(), m.end(), "||" if m.group(1) == "&&" else "&&")])

    # Numbers one up and one down; named constants to another of their kind.
    iid_lines = [(m.start(), m.end()) for m in re.finditer(r"[^\n]*\bIID\b[^\n]*=[^\n]*", masked)]
    for m in re.finditer(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)(?![\w.])", masked):
        iid = next(((s, e) for s, e in iid_lines if s <= m.start() < e), None)
        if iid and re.search(r"=\s*\{\s*$", masked[iid[0]:m.start()]) is None:
            continue  # an IID moves once, by its first field
        digits = m.group(1)
        value = int(digits, 0)
        fmt = (lambda v: "0x%X" % v) if digits.lower().startswith("0x") else str
        add("constant +1", [(m.start(), m.end(), fmt(value + 1))])
        if value > 0 and not iid:
            add("constant -1", [(m.start(), m.end(), fmt(value - 1))])
    for name, other in NAMED_SWAPS:
        for m in re.finditer(r"(?<![\w:])%s\b" % name, masked):
            add("constant %s" % other, [(m.start(), m.end(), other)])

    # Deleted calls (and counts, and deletes): the statement becomes a no-op.
    for start in statement_starts(masked):
        s = start
        while s < len(masked) and masked[s] in " \t\n":
            s += 1
        if s >= len(masked):
            continue
        end, depth = s, 0
        while end < len(masked):
            c = masked[end]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif c == ";" and depth == 0:
                break
            end += 1
        if end >= len(masked) or masked[end] != ";":
            continue
        stmt = masked[s:end]
        flat = " ".join(stmt.split())
        first = re.match(r"[\w:]+", flat)
        if first and first.group(0) in KEYWORDS - {"delete"}:
            continue
        is_call = re.fullmatch(r"(::)?[A-Za-z_][\w:]*(\s*(->|\.)\s*\w+)*\s*\(.*\)(\s*(->|\.)\s*\w+\s*\(.*\))*", flat)
        has_assign = re.search(r"(?<![=!<>])=(?!=)", flat)
        if (is_call and not has_assign) or re.fullmatch(r"(\+\+|--)[\w.>-]+|delete [\w]+", flat):
            add("delete statement", [(s, end, "(void)0")])

    # Early returns at the top of each function body.
    for brace, decl, name, _ in function_bodies(masked):
        if in_spans(brace, skip):
            continue
        short = name.split("::")[-1]
        cls = name.split("::")[-2] if "::" in name else None
        if short.startswith("~"):
            value = ""
        elif not decl or short == cls or decl.endswith("&") or decl.endswith("operator"):
            continue  # constructors, and what must return a reference
        else:
            value = next((v for rx, v in RETURN_VALUES if rx.search(decl)), "{}")
        body_end = matching(masked, brace)
        if not masked[brace + 1:body_end].strip():
            continue
        add("return early", [(brace + 1, brace + 1, " return %s; " % value if value else " return; ")])

    # Dropped catch clauses: the clause stays, but nothing thrown matches it.
    for m in re.finditer(r"\bcatch\s*\(\s*(\.\.\.|const\s+_com_error\s*&\s*(\w*))\s*\)", masked):
        var = m.group(2) or ""
        add("drop catch", [(m.start(), m.end(), "catch (const MutantNeverThrown& %s)" % var)], NEVER_THROWN)

    # Strings one character off.
    for open_q, close_q in literals:
        if re.search(r"extern\s*$", masked[:open_q]):
            continue
        content = text[open_q + 1:close_q]
        pos = next((k for k, ch in enumerate(content) if ch.isalnum() and (k == 0 or content[k - 1] != "\\")), None)
        if pos is None:
            edit = (close_q, close_q, "x")
        else:
            ch = content[pos]
            nxt = {"z": "a", "Z": "A", "9": "0"}.get(ch, chr(ord(ch) + 1))
            edit = (open_q + 1 + pos, open_q + 2 + pos, nxt)
        add("string", [edit])
    # One mutant per distinct edit.
    seen, unique = set(), []
    for mu in mutants:
        ident = (mu.op, tuple(mu.edits))
        if ident not in seen:
            seen.add(ident)
            unique.append(mu)
    return unique


def product_files():
    files = []
    for d in PRODUCT_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if name.endswith((".cpp", ".h")):
                files.append("%s/%s" % (d, name))
    return files


def all_mutants(files):
    mutants = []
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        ms = generate(path, text)
        counts = {}
        for mu in ms:
            counts[mu.key] = counts.get(mu.key, 0) + 1
            if counts[mu.key] > 1:
                mu.key += " #%d" % counts[mu.key]
        mutants.extend(ms)
    # A file's mutants in source order, so each one rebuilds the least.
    mutants.sort(key=lambda mu: (files.index(mu.path), mu.edits[0][0]))
    for i, mu in enumerate(mutants, 1):
        mu.id = i
    return mutants


def read_equivalents():
    path = os.path.join(ROOT, EQUIVALENTS)
    entries = {}
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if "  ## " not in line:
                sys.exit("%s:%d: an entry needs its reason after '  ## '" % (EQUIVALENTS, number))
            key, reason = line.split("  ## ", 1)
            entries[" ".join(key.split())] = reason.strip()
    return entries


# --- running them -----------------------------------------------------------

def digest(paths):
    h = hashlib.sha256()
    for p in paths:
        for base, dirs, names in sorted(os.walk(p)):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(base, name)
                h.update(full.encode())
                with open(full, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def code_digest(path):
    """A source's code: its comments and spacing may change without a mutant's result changing."""
    with open(path, encoding="utf-8") as f:
        return hashlib.sha256(" ".join(mask(f.read(), keep_literals=True).split()).encode()).hexdigest()


def sources():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                             check=True, capture_output=True, text=True).stdout.split("\n")
        return [p for p in out if p and os.path.isfile(os.path.join(ROOT, p))]
    except (OSError, subprocess.CalledProcessError):
        sys.exit("mutate: needs a git checkout to know which files are sources")


def sync_sources(dest):
    """Copies the sources into the scratch folder, touching only what differs,
    so its build tree stays valid between runs."""
    for rel in sources():
        if rel.startswith("build/"):
            continue
        src, dst = os.path.join(ROOT, rel), os.path.join(dest, rel)
        if os.path.exists(dst) and file_digest(dst) == file_digest(src):
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # A fresh time, so make rebuilds from it even where a mutant was left behind.
        shutil.copyfile(src, dst)


class Results:
    """The results of every run so far, shared by the workers and saved after each mutant."""

    def __init__(self, path):
        self.path = path
        self.data = {}
        if os.path.exists(path):
            with open(path) as f:
                self.data = json.load(f)
        self.lock = threading.Lock()
        self.done = 0

    def record(self, key, value):
        with self.lock:
            self.data[key] = value
            self.done += 1
            tmp = self.path + ".new"
            with open(tmp, "w") as f:
                json.dump(self.data, f, indent=1, sort_keys=True)
            os.replace(tmp, self.path)
            return self.done


STOP = threading.Event()
FAILED = threading.Event()


class Worker:
    """One scratch tree, and a Wine prefix of its own: the tests write the
    user's registry, so two at once must not share one."""

    def __init__(self, args, results, index):
        self.args = args
        self.results = results
        base = os.path.abspath(args.scratch)
        self.scratch = base if index == 0 else os.path.join(base, "worker-%d" % index)
        self.prefix = args.prefix if index == 0 else os.path.join(self.scratch, "wineprefix")
        self.src = os.path.join(self.scratch, "src")
        self.build = os.path.join(self.scratch, "build")
        self.name = "" if args.jobs == 1 else "w%d " % index
        self.tests_digest = digest([os.path.join(ROOT, "tests"), os.path.join(ROOT, "testing")])

    def binaries(self):
        """The plug-in as built. (The test program carries its link time, so
        mutants it links are always run.)"""
        return file_digest(os.path.join(self.build, "DropwellSend.cpg"))

    def compile(self, path=None):
        target = "dropwell-tests" if path and path.startswith(TEST_PROGRAM_PARTS) else "DropwellSend"
        proc = subprocess.run(["cmake", "--build", self.build, "--target", target, "-j", "2"],
                              capture_output=True, text=True)
        return proc.returncode == 0, proc.stdout + proc.stderr

    def prepare(self):
        os.makedirs(self.src, exist_ok=True)
        if not os.path.isdir(self.prefix):
            print("== %scopying the Wine prefix for this worker" % self.name, flush=True)
            subprocess.run(["cp", "-a", self.args.prefix, self.prefix], check=True)
        sync_sources(self.src)
        # A run stopped mid-build can leave a mutant's objects newer than the
        # restored source: rebuild from it.
        dirty = os.path.join(self.scratch, "mutated")
        if os.path.exists(dirty):
            with open(dirty) as f:
                stale = os.path.join(self.src, f.read().strip())
            if os.path.exists(stale):
                os.utime(stale)
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            print("== %sconfiguring the scratch build in %s" % (self.name, self.build), flush=True)
            subprocess.run(["cmake", "-S", self.src, "-B", self.build, "--toolchain",
                            os.path.join(self.src, "cmake", "toolchain-x86_64-w64-mingw32.cmake"),
                            "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DBUILD_TESTING=ON",
                            "-DDROPWELL_APP_KEY=" + DEV_KEY, "-DDROPWELL_WINEPREFIX=" + self.prefix],
                           check=True, stdout=subprocess.DEVNULL)
        print("== %sbuilding the unmutated plug-in and tests" % self.name, flush=True)
        if not self.args.tests_from:
            proc = subprocess.run(["cmake", "--build", self.build, "--target", "dropwell-tests", "dwl-stub",
                                   "-j", "2"], capture_output=True, text=True)
            ok, log = proc.returncode == 0, proc.stdout + proc.stderr
        else:
            ok, log = self.compile()
            for name in ("dropwell-tests.exe", "dwl-stub.exe"):
                shutil.copy2(os.path.join(self.args.tests_from, name), os.path.join(self.build, name))
        if not ok:
            print(log[-4000:])
            sys.exit("mutate: the unmutated sources do not build")
        self.unmutated = self.binaries()
        start = time.time()
        verdict, by, output = self.run_tests(timeout=1800)
        self.baseline = time.time() - start
        if verdict != "survived":
            lines = output.splitlines()
            for i, line in enumerate(lines):
                if "Failure" in line or line.startswith("[  FAILED"):
                    print("\n".join(lines[i:i + 8]))
                    break
            sys.exit("mutate: the tests fail without any mutant (%s)" % by)
        print("== %sthe unmutated suite passes in %.0f s" % (self.name, self.baseline), flush=True)

    def run_tests(self, timeout):
        for gtest_filter in ROUNDS.get(self.args.filter, [self.args.filter]):
            verdict = self.run_round(gtest_filter, timeout)
            if verdict[0] != "survived":
                break
        return verdict

    def run_round(self, gtest_filter, timeout):
        cmd = [os.path.join(self.build, "wine-run"), os.path.join(self.build, "dropwell-tests.exe"),
               "--gtest_fail_fast", "--gtest_filter=" + gtest_filter]
        try:
            proc = subprocess.run(cmd, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            # The hung program is ended with the prefix's other processes.
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.prefix))
            out = e.stdout or b""
            return "caught", "time limit (%d s)" % timeout, out.decode("utf-8", "replace")
        output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
        failed = re.search(r"^\[  FAILED  \] ([\w/.]+)", output, re.M)
        if failed:
            return "caught", failed.group(1), output
        # Wine can end a crashed program with status 0: only GoogleTest's verdict counts.
        if proc.returncode == 0 and re.search(r"^\[  PASSED  \]", output, re.M):
            return "survived", "", output
        running = re.findall(r"^\[ RUN      \] ([\w/.]+)", output, re.M)
        return "caught", "crash in %s (exit %d)" % (running[-1] if running else "start-up", proc.returncode), output

    def run(self, queue, total):
        """Takes a file's mutants at a time from the queue until it is empty."""
        try:
            self.prepare()
        except SystemExit as failure:
            print(failure, flush=True)
            FAILED.set()
            STOP.set()
            return
        timeout = int(max(60, 3 * self.baseline))
        while not STOP.is_set():
            with queue.lock:
                if not queue.items:
                    return
                group = queue.items.pop(0)
            self.run_group(group, timeout, total)

    def run_group(self, todo, timeout, total):
        for mu, fd in todo:
            if STOP.is_set():
                break
            path = os.path.join(self.src, mu.path)
            with open(path, encoding="utf-8") as f:
                original = f.read()
            start = time.time()
            dirty = os.path.join(self.scratch, "mutated")
            with open(dirty, "w") as f:
                f.write(mu.path)
            try:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(mu.apply(original))
                ok, log = self.compile(mu.path)
                if not ok:
                    status, by = "not built", ""
                elif not mu.path.startswith(TEST_PROGRAM_PARTS) and self.binaries() == self.unmutated:
                    # Code this build does not compile (the other architecture's
                    # branch), or a change the compiler undoes.
                    status, by = "same binary", ""
                else:
                    status, by, _ = self.run_tests(timeout)
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)
            n = self.results.record(mu.key, {"status": status, "by": by, "file": fd, "tests": self.tests_digest,
                                             "filter": self.args.filter, "seconds": round(time.time() - start, 1)})
            print("%s[%d/%d] %s:%d %s: %s%s" % (self.name, n, total, mu.path, mu.line, mu.op, status,
                                                " (%s)" % by if by else ""), flush=True)
        # The scratch tree goes back to the unmutated build.
        if self.compile(todo[-1][0].path)[0]:
            os.remove(os.path.join(self.scratch, "mutated"))


def main():
    # Stopped from outside, each worker finishes its mutant and puts the file back.
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--file", action="append", help="a product file (e.g. send/launcher.cpp); repeatable")
    parser.add_argument("--list", action="store_true", help="list the mutants, run nothing")
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutate"),
                        help="scratch folder: sources, build tree and results (default: build/mutate)")
    parser.add_argument("--prefix", default=os.environ.get("WINEPREFIX", ""), help="the Wine prefix the tests run in")
    parser.add_argument("--filter", default=DEFAULT_FILTER, help="GoogleTest filter (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=1, help="mutants built and tested at once, each worker "
                                                             "in a scratch tree and Wine prefix of its own")
    parser.add_argument("--tests-from", help="a built tree whose test program to use: only the plug-in is "
                                             "rebuilt (for files the test program does not compile)")
    args = parser.parse_args()

    files = product_files()
    if args.file:
        for f in args.file:
            if f not in files:
                sys.exit("mutate: %s is not a product source (%s)" % (f, ", ".join(PRODUCT_DIRS)))
        files = [f for f in files if f in args.file]
    if args.tests_from:
        args.tests_from = os.path.abspath(args.tests_from)
        for f in files:
            if f.startswith(TEST_PROGRAM_PARTS):
                sys.exit("mutate: the test program compiles %s itself; --tests-from cannot test it" % f)
    mutants = all_mutants(files)
    equivalents = read_equivalents()
    if not args.file:
        stale = set(equivalents) - {mu.key for mu in mutants}
        if stale:
            sys.exit("mutate: %s lists mutants that are no longer made:\n  %s" % (EQUIVALENTS, "\n  ".join(sorted(stale))))

    if args.list:
        for mu in mutants:
            mark = "  (equivalent)" if mu.key in equivalents else ""
            print("%4d  %s:%d  %-18s %s  =>  %s%s" % (mu.id, mu.path, mu.line, mu.op, mu.before, mu.after, mark))
        print("%d mutants" % len(mutants))
        return 0

    if not args.prefix:
        sys.exit("mutate: set WINEPREFIX (or --prefix) to the project's Wine prefix")
    started = time.time()
    results = Results(os.path.join(os.path.abspath(args.scratch), "results.json"))
    tests_digest = digest([os.path.join(ROOT, "tests"), os.path.join(ROOT, "testing")])
    groups = {}
    for mu in mutants:
        if mu.key in equivalents:
            continue
        res = results.data.get(mu.key)
        fd = code_digest(os.path.join(ROOT, mu.path))
        if (res and res["file"] == fd and res.get("filter") == args.filter
                and (res["status"] != "survived" or res["tests"] == tests_digest)):
            continue
        groups.setdefault(mu.path, []).append((mu, fd))
    queue = type("Queue", (), {})()
    queue.lock = threading.Lock()
    # The largest files first, so the workers end together.
    queue.items = sorted(groups.values(), key=len, reverse=True)
    total = sum(len(g) for g in queue.items)
    if total:
        os.makedirs(os.path.abspath(args.scratch), exist_ok=True)
        workers = [Worker(args, results, i) for i in range(min(args.jobs, len(queue.items)))]
        threads = [threading.Thread(target=w.run, args=(queue, total)) for w in workers]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            for t in threads:
                t.join(0.5)
    if FAILED.is_set():
        return 2
    if STOP.is_set():
        return 143

    counts = {"caught": 0, "survived": 0, "not built": 0, "equivalent": 0, "same binary": 0}
    print("\n%4s  %-40s %-18s %-10s %s" % ("#", "mutant", "slip", "result", "by"))
    for mu in mutants:
        if mu.key in equivalents:
            status, by = "equivalent", equivalents[mu.key]
        else:
            res = results.data[mu.key]
            status, by = res["status"], res["by"]
        counts[status] += 1
        print("%4d  %-40s %-18s %-10s %s" % (mu.id, "%s:%d" % (mu.path, mu.line), mu.op, status, by))
        if status == "survived":
            print("      %s  =>  %s" % (mu.before, mu.after))
    made = counts["caught"] + counts["survived"]
    print("\nmutate: %d mutants made, %d caught, %d survived, %d equivalent, %d not built, "
          "%d built to the same binary; %.0f s"
          % (made, counts["caught"], counts["survived"], counts["equivalent"], counts["not built"],
             counts["same binary"], time.time() - started))
    return 1 if counts["survived"] else 0


if __name__ == "__main__":
    sys.exit(main())
