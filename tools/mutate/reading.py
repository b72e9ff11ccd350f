"""Reading the plug-in's C++ sources well enough to mutate them: the text with
comments, preprocessor lines and literals blanked, brackets matched, and the
places mutants go (conditions, statements, function bodies) found in it."""

import re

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


def without_qualifiers(head):
    """HEAD less the const, noexcept, override and final at its end. Taken off
    one word at a time from the end: a pattern anchored at the end would be
    tried at every position of the file, for each brace."""
    while True:
        for word in ("const", "noexcept", "override", "final"):
            if head.endswith(word) and not re.match(r"\w", head[-len(word) - 1:-len(word)]):
                head = head[:-len(word)].rstrip()
                break
        else:
            return head


def function_bodies(masked):
    """(brace position, return type text, name) of each function definition."""
    out = []
    for m in re.finditer(r"\{", masked):
        brace = m.start()
        head_end = brace
        # Qualifiers between the parameter list and the body.
        head = without_qualifiers(masked[:brace].rstrip())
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

