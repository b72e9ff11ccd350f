"""The project as the tool sees it: which files are the product's, the list of
equivalent mutants, digests that tell when a result is stale, the scratch
copy of the sources, and the lines a change touched."""

import hashlib
import os
import re
import shutil
import subprocess
import sys

from reading import mask

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT_DIRS = ("plugin", "send", "host")
EQUIVALENTS = os.path.join("tests", "equivalent_mutants.txt")


def product_files():
    files = []
    for d in PRODUCT_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if name.endswith((".cpp", ".h")):
                files.append("%s/%s" % (d, name))
    return files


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


def changed_lines(rev):
    """{product file: set of its line numbers} that differ from `rev` in the
    working tree: committed since, staged or not, and files new since."""
    try:
        subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet", rev + "^{commit}"],
                       check=True, capture_output=True)
        diff = subprocess.run(["git", "-C", ROOT, "diff", "--no-color", "--no-ext-diff", "-U0", rev, "--"]
                              + list(PRODUCT_DIRS), check=True, capture_output=True, text=True).stdout
        untracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-o", "--exclude-standard", "--"]
                                   + list(PRODUCT_DIRS), check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        sys.exit("mutate: --since needs a git checkout and a revision it knows (%s)" % rev)
    lines, path = {}, None
    for line in diff.split("\n"):
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and path:
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            first, count = int(m.group(1)), int(m.group(2) or 1)
            # A hunk that only removes lines leaves none of its own to mutate.
            lines.setdefault(path, set()).update(range(first, first + count))
    for path in filter(None, untracked.split("\n")):
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines[path] = set(range(1, f.read().count("\n") + 2))
    return lines
