#!/usr/bin/env python3
"""Static analysis of the plug-in's own sources (host/, send/, plugin/).

cppcheck and clang-tidy read each source as one architecture's compiler does:
its command line from a build tree's compile_commands.json, its predefined
macros, and for clang-tidy the mingw target and GCC's own C++ headers. The
checks are in the repository: .clang-tidy at the root, cppcheck's below. A
finding that is not a fault is suppressed on its own line, with the reason:
`// NOLINT(check): why` or `// cppcheck-suppress id ; why`.

Exits 0 when neither analyser finds anything, 1 when one does (or cannot read
a source), 2 on a wrong command line.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT_DIRS = ("host/", "send/", "plugin/")
CPPCHECK = ["cppcheck", "--enable=warning,style,performance,portability", "--inline-suppr", "--quiet",
            "--library=windows", "--error-exitcode=1",
            "--template={file}:{line}:{column}: {severity}: {message} [{id}]"]
# cppcheck's platform per pointer size, for the sizes of the Windows types.
PLATFORMS = {"x86_64": "win64", "i686": "win32W"}
# A diagnostic as both tools print it (cppcheck through the template above).
FINDING = re.compile(r"^(?P<where>[^\s:][^:]*:\d+:\d+): (?P<kind>warning|error|style|performance|portability"
                     r"|information): (?P<text>.*?)(?: \[(?P<id>[^\]]+)\])?$")


class Tree:
    """One architecture's build tree: its compiler and command lines, moved
    onto the sources being linted."""

    def __init__(self, build, root):
        self.build = os.path.abspath(build)
        self.root = root
        database = os.path.join(self.build, "compile_commands.json")
        if not os.path.exists(database):
            sys.exit("lint: %s has no compile_commands.json (configure the tree first)" % self.build)
        with open(database) as f:
            entries = json.load(f)
        self.source = cache_value(self.build, "CMAKE_HOME_DIRECTORY")
        self.entries = {}
        for entry in entries:
            rel = os.path.relpath(entry["file"], self.source)
            if rel.startswith(PRODUCT_DIRS) and rel.endswith(".cpp"):
                self.entries[rel] = entry
        if not self.entries:
            sys.exit("lint: no product source in %s" % database)
        self.compiler = arguments(next(iter(self.entries.values())))[0]
        self.triple = os.path.basename(self.compiler).split("-g++")[0]
        self.arch = self.triple.split("-")[0]
        self.name = "x64" if self.arch == "x86_64" else "x86"
        self.macros = predefined(self.compiler)

    def moved(self, path):
        """A path of the build's sources, in the tree being linted; the build's
        own files (generated headers) stay where they are."""
        if path == self.source or path.startswith(self.source + "/"):
            if not (path == self.build or path.startswith(self.build + "/")):
                return self.root + path[len(self.source):]
        return path

    def command(self, rel):
        """The compiler's command line for `rel`, its paths moved, warnings
        and outputs left out: the analysers report, the compiler does not."""
        entry = self.entries[rel]
        args = arguments(entry)
        out = [args[0]]
        skip = False
        for arg in args[1:]:
            if skip:
                skip = False
            elif arg == "-o":
                skip = True
            elif arg.startswith("-W") or arg == "-c" or os.path.abspath(
                    os.path.join(entry["directory"], arg)) == entry["file"]:
                pass
            elif arg.startswith(("-I", "-isystem")):
                flag = "-I" if arg.startswith("-I") else "-isystem"
                out.append(flag + self.moved(arg[len(flag):]))
            else:
                out.append(arg)
        return out + [os.path.join(self.root, rel)]

    def database(self, folder, files):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "compile_commands.json"), "w") as f:
            json.dump([{"directory": self.entries[rel]["directory"], "file": os.path.join(self.root, rel),
                        "arguments": self.command(rel)} for rel in files], f, indent=1)
        return folder


def arguments(entry):
    """The entry's command line, with response files (CMake puts the include
    folders in one) read in."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    for arg in args:
        if arg.startswith("@"):
            with open(os.path.join(entry["directory"], arg[1:])) as f:
                out += shlex.split(f.read())
        else:
            out.append(arg)
    return out


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    sys.exit("lint: %s has no %s in its CMakeCache.txt" % (build, name))


def predefined(compiler):
    """The compiler's own macros, as {name: value}."""
    out = subprocess.run([compiler, "-dM", "-E", "-x", "c++", os.devnull], capture_output=True, text=True,
                         check=True).stdout
    macros = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == "#define" and "(" not in parts[1]:
            macros[parts[1]] = parts[2] if len(parts) == 3 else ""
    return macros


def conditions(root, files):
    """The macros the sources' own #if lines ask about (headers included)."""
    names = set()
    seen = set()
    todo = [os.path.join(root, rel) for rel in files]
    while todo:
        path = todo.pop()
        if path in seen or not os.path.exists(path):
            continue
        seen.add(path)
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if m:
                    todo.append(os.path.join(root, m.group(1)))
                m = re.match(r"\s*#\s*(?:if|ifdef|ifndef|elif)\b(.*)", line)
                if m:
                    names.update(re.findall(r"[A-Za-z_]\w*", m.group(1)))
    return names


def clang_target_args(tree):
    """What clang needs to read a source as this GCC does: the target, its
    processor (which sets the instruction-set macros), and GCC's C++ headers,
    which clang does not find in Debian's -posix/-win32 folders."""
    args = ["--target=" + tree.triple, "-march=" + gcc_march(tree.compiler), "-Wno-unknown-warning-option"]
    for folder in gcc_include_dirs(tree.compiler):
        if "/c++" in folder:
            args.append("-isystem" + folder)
    return args


def gcc_march(compiler):
    out = subprocess.run([compiler, "-Q", "--help=target"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "-march=":
            return parts[1]
    sys.exit("lint: %s names no default processor" % compiler)


def gcc_include_dirs(compiler):
    proc = subprocess.run([compiler, "-E", "-x", "c++", "-v", os.devnull], capture_output=True, text=True,
                          check=True)
    lines = proc.stderr.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    end = lines.index("End of search list.")
    return [os.path.normpath(line.strip()) for line in lines[start:end]]


def run_clang_tidy(tree, folder, files, jobs):
    config = os.path.join(tree.root, ".clang-tidy")
    extra = ["--extra-arg=" + a for a in clang_target_args(tree)]

    def one(rel):
        return subprocess.run(["clang-tidy", "--quiet", "--config-file=" + config, "-p", folder] + extra +
                              [os.path.join(tree.root, rel)], capture_output=True, text=True)

    results = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for rel, proc in zip(files, pool.map(one, files)):
            output = proc.stdout + proc.stderr
            found = findings(output, "clang-tidy", tree.name)
            if proc.returncode != 0 and not found:
                found = [(rel, "error", "failed (exit %d): %s" % (proc.returncode, output.strip()), "clang-tidy",
                          tree.name)]
            results += found
    return results


def run_cppcheck(tree, folder, files, jobs):
    # The sources' conditions as this compiler decides them; cppcheck would
    # otherwise look at every branch, the other architecture's too.
    defines = ["-D%s=%s" % (name, tree.macros[name]) if name in tree.macros else "-U" + name
               for name in sorted(conditions(tree.root, files) - {"defined"})]
    proc = subprocess.run(CPPCHECK + ["--platform=" + PLATFORMS[tree.arch], "-j", str(jobs),
                                      "--project=" + os.path.join(folder, "compile_commands.json")] + defines,
                          capture_output=True, text=True)
    found = findings(proc.stdout + proc.stderr, "cppcheck", tree.name)
    if proc.returncode != 0 and not found:
        found = [("cppcheck", "error", "failed (exit %d): %s" % (proc.returncode, proc.stderr.strip()),
                  "cppcheck", tree.name)]
    return found


def findings(output, tool, arch):
    out = []
    for line in output.splitlines():
        m = FINDING.match(line)
        if m and m.group("kind") != "information":
            check = (m.group("id") or "").replace(",-warnings-as-errors", "")
            out.append((m.group("where"), m.group("kind"), m.group("text"), check or tool, arch))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", required=True,
                        help="a configured build tree (one per architecture); repeatable")
    parser.add_argument("--root", default=ROOT, help="the sources to lint (default: this checkout); the build "
                                                      "trees' command lines are moved onto them")
    parser.add_argument("--jobs", type=int, default=2, help="analyses at once (default: 2)")
    parser.add_argument("files", nargs="*", help="product sources to lint, e.g. send/launcher.cpp (default: all)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    start = time.time()
    trees = [Tree(build, root) for build in args.build]
    every = []
    with tempfile.TemporaryDirectory(prefix="dropwell-lint-") as scratch:
        for tree in trees:
            files = args.files or sorted(tree.entries)
            unknown = [rel for rel in files if rel not in tree.entries]
            if unknown:
                print("lint: not a product source of %s: %s" % (tree.build, " ".join(unknown)), file=sys.stderr)
                return 2
            folder = tree.database(os.path.join(scratch, tree.name), files)
            print("== clang-tidy (%s): %d files" % (tree.name, len(files)), flush=True)
            every += run_clang_tidy(tree, folder, files, args.jobs)
            print("== cppcheck (%s)" % tree.name, flush=True)
            every += run_cppcheck(tree, folder, files, args.jobs)
    # A header's finding comes once per source including it, and per architecture.
    merged = {}
    for where, kind, text, check, arch in every:
        merged.setdefault((where, kind, text, check), []).append(arch)
    for (where, kind, text, check), archs in sorted(merged.items()):
        print("%s: %s: %s [%s] (%s)" % (os.path.relpath(where, root) if where.startswith("/") else where,
                                       kind, text, check, ", ".join(sorted(set(archs)))))
    print("lint: %d findings in %.0f s" % (len(merged), time.time() - start))
    return 1 if merged else 0


if __name__ == "__main__":
    sys.exit(main())
