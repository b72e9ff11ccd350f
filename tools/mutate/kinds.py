"""The mutants: one small slip each, of the kinds mutation tools make, and
where in a source each kind goes."""

import os
import re

from project import ROOT
from reading import (KEYWORDS, conditions, function_bodies, in_spans, mask, matching, skipped_spans,
                     statement_starts, top_level_split)

class Mutant:
    def __init__(self, path, text, op, edits, insert_after_includes=None, shown=None):
        self.path = path
        self.op = op
        self.edits = sorted(edits)  # [(start, end, replacement)], not overlapping
        self.prelude = insert_after_includes
        start = self.edits[0][0]
        self.line = text.count("\n", 0, start) + 1
        self.last_line = text.count("\n", 0, self.edits[-1][1]) + 1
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
        before = masked[max(0, m.start() - 80):m.start()]
        if digits == "0" and re.search(r"\)\s*(?:(?:const|noexcept|override|final)\s*)*=\s*$", before):
            continue  # a pure virtual function's "= 0" is no number
        if digits.lower().startswith("0x"):
            value, fmt = int(digits, 16), lambda v: "0x%X" % v
        elif len(digits) > 1 and digits.startswith("0"):
            value, fmt = int(digits, 8), lambda v: "0%o" % v  # octal, as C++ reads it
        else:
            value, fmt = int(digits), str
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

