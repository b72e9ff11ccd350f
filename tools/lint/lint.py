#!/usr/bin/env python3
"""Static analysis of the plug-in's own sources (host/, send/, plugin/).

cppcheck and clang-tidy read each source as one architecture's compiler does:
its command line from a build tree's compile_commands.json (clang's, for the
mingw target with GCC's own C++ headers) and its predefined macros. GCC
compiles each source too, for the two warnings clang lacks
(-Wduplicated-cond, -Wlogical-op); its results are kept as clang-tidy's are. The
checks are in the repository: .clang-tidy at the root, cppcheck's below. A
finding that is not a fault is suppressed on its own line, with the reason:
`// NOLINT(check): why` or `// cppcheck-suppress id ; why`.

clang-tidy's result for a source is kept in the build tree (lint-cache/) and
given again while everything that decides it is as it was: clang-tidy itself,
.clang-tidy, this script, the source's command line and the contents of the
source and of every file it included, and no file has appeared or gone where
the compiler looks for a name the source or those files include. cppcheck,
a second for all sources, always runs.

Exits 0 when neither analyser finds anything, 1 when one does (or cannot read
a source), 2 on a wrong command line.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT_DIRS = ("host/", "send/", "plugin/")
CPPCHECK = ["cppcheck", "--enable=warning,style,performance,portability", "--inline-suppr", "--quiet",
            "--library=windows", "--error-exitcode=1",
            "--template={file}:{line}:{column}: {severity}: {message} [{id}]"]
# cppcheck's platform per pointer size, for the sizes of the Windows types.
PLATFORMS = {"x86_64": "win64", "i686": "win32W"}
# Each include name a file gives, and each name it asks about.
INCLUDES = re.compile(rb'(?:#[ \t]*include(?:_next)?[ \t]*|__has_include(?:_next)?[ \t]*\([ \t]*)[<"]([^>"\n]+)[>"]')
# The variables that add folders to clang's search path.
SEARCH_ENV = ("CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH")
# clang-tidy's results kept per tree (the least recently used go first), and
# versions of one source's headers remembered for it.
CACHE_LIMIT = 400
VERSIONS = 4
# A diagnostic as both tools print it (cppcheck through the template above).
FINDING = re.compile(r"^(?P<where>[^\s:][^:]*:\d+:\d+): (?P<kind>warning|error|style|performance|portability"
                     r"|information): (?P<text>.*?)(?: \[(?P<id>[^\]]+)\])?$")


# Warnings, and what clang-tidy's clang 14 would refuse: the guard's checks,
# and leaving the command line out of the CodeView (neither changes what the
# analysers read).
CLANG_16_ONLY = ("-W", "-mguard=", "-gno-codeview-command-line")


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
        first = arguments(next(iter(self.entries.values())))
        self.compiler = first[0]
        # clang names its target; GCC is named for it (the x86 tree's).
        targets = [a.split("=", 1)[1] for a in first if a.startswith("--target=")]
        self.is_gcc = not targets
        self.triple = os.path.basename(self.compiler).split("-g++")[0] if self.is_gcc else targets[0]
        self.arch = self.triple.split("-")[0]
        self.name = "x64" if self.arch == "x86_64" else "x86"
        self.macros = predefined(self.compiler, None if self.is_gcc else self.triple)
        # GCC, for the warnings clang lacks; it builds the runtime anyway.
        self.gcc = self.compiler if self.is_gcc else self.triple + "-g++-posix"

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
            elif arg.startswith(CLANG_16_ONLY) or arg == "-c" or os.path.abspath(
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


def predefined(compiler, triple):
    """The compiler's own macros for the target (clang's, or GCC's without
    one), as {name: value}."""
    target = ["--target=" + triple] if triple else []
    out = subprocess.run([compiler] + target + ["-dM", "-E", "-x", "c++", os.devnull],
                         capture_output=True, text=True, check=True).stdout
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
    """What clang-tidy's clang 14 needs beyond the build's command line (which
    names GCC's C++ headers): quiet about the warnings only a newer clang
    knows; and for a GCC tree the target, and its processor, which sets the
    instruction-set macros."""
    if not tree.is_gcc:
        return ["-Wno-unknown-warning-option"]
    return ["--target=" + tree.triple, "-march=" + gcc_march(tree.compiler), "-Wno-unknown-warning-option"]


def gcc_march(compiler):
    out = subprocess.run([compiler, "-Q", "--help=target"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "-march=":
            return parts[1]
    sys.exit("lint: %s names no default processor" % compiler)


# What GCC warns about and clang cannot; the build's clang gives every other
# warning. Options only clang takes are left out of GCC's command line.
GCC_WARNINGS = ["-Wduplicated-cond", "-Wlogical-op"]
CLANG_ONLY = ("--target=", "-gcodeview", "-gno-codeview", "-gdwarf", "-nostdinc++", "-fforce-dwarf-frame")


def gcc_units(tree, files, own):
    """Each source's GCC command line for those warnings, and the digest its
    result is kept under."""
    program = os.path.realpath(shutil.which(tree.gcc) or tree.gcc)
    version = subprocess.run([tree.gcc, "--version"], capture_output=True, text=True).stdout
    units = []
    for rel in files:
        path = os.path.join(tree.root, rel)
        command = tree.command(rel)
        # The C++ headers given to clang with -isystem; GCC finds its own.
        args, given = [], command[1:-1]
        for i, arg in enumerate(given):
            headers = "/include/c++" in (given[i + 1] if arg == "-isystem" and i + 1 < len(given) else arg)
            if not (arg.startswith(CLANG_ONLY) or (headers and (arg.startswith("-isystem") or
                                                                 (i > 0 and given[i - 1] == "-isystem")))):
                args.append(arg)
        argv = [tree.gcc, "-fsyntax-only"] + GCC_WARNINGS + args + [command[-1]]
        directory = tree.entries[rel]["directory"]
        with open(path, "rb") as f:
            source = hashlib.sha256(f.read()).hexdigest()
        key = hashlib.sha256(json.dumps(["gcc", version, program, own, argv, directory, source])
                             .encode()).hexdigest()
        units.append((rel, path, argv, directory, key))
    return units


def run_gcc(argv, path, directory, files, since):
    """As run_clang_tidy, for GCC's compile."""
    proc = subprocess.run(argv[:1] + ["-H", "-v"] + argv[1:], capture_output=True, text=True, cwd=directory)
    return keep(proc, path, directory, files, since, "gcc")


class Files:
    """The files a run looks at, each read once: contents' digest and the
    names it includes or asks about, and whether a path is a file."""

    def __init__(self):
        self.read = {}
        self.exists = {}
        self.lock = threading.Lock()

    def digest(self, path):
        return self.info(path)[0]

    def names(self, path):
        return self.info(path)[1]

    def info(self, path):
        with self.lock:
            if path in self.read:
                return self.read[path]
        try:
            with open(path, "rb") as f:
                data = f.read()
            found = (hashlib.sha256(data).hexdigest(), sorted(set(m.decode("utf-8", "replace")
                                                                  for m in INCLUDES.findall(data))))
        except OSError:
            found = (None, [])
        with self.lock:
            self.read[path] = found
        return found

    def isfile(self, path):
        with self.lock:
            if path in self.exists:
                return self.exists[path]
        found = os.path.isfile(path)
        with self.lock:
            self.exists[path] = found
        return found


class Cache:
    """One tree's clang-tidy results, each under a digest of the source and its
    command line, with the files it read. A result is given again only when
    those files are as they were, and where the compiler looks for what they
    include, the same files are there (a header put in front of another, or a
    name asked about with __has_include, would change what it reads)."""

    def __init__(self, folder, files):
        self.folder = folder
        self.files = files
        os.makedirs(folder, exist_ok=True)

    def path(self, key):
        return os.path.join(self.folder, key + ".json")

    def lookup(self, key):
        try:
            with open(self.path(key)) as f:
                versions = json.load(f)
        except (OSError, ValueError):
            return None
        for version in versions:
            if self.current(version):
                touch(self.path(key))
                return version
        return None

    def current(self, version):
        if any(os.path.isdir(folder) for folder in version["missing"]):
            return False
        if any(self.files.digest(path) != digest for path, digest in version["headers"]):
            return False
        return present(self.files, version["source"], [path for path, _ in version["headers"]],
                       version["dirs"]) == version["present"]

    def store(self, key, version):
        path = self.path(key)
        try:
            with open(path) as f:
                versions = json.load(f)
        except (OSError, ValueError):
            versions = []
        versions = [version] + [v for v in versions if v["headers"] != version["headers"]
                                or v["present"] != version["present"]]
        scratch = "%s.%d.%d" % (path, os.getpid(), threading.get_ident())
        with open(scratch, "w") as f:
            json.dump(versions[:VERSIONS], f)
        os.replace(scratch, path)

    def prune(self):
        # Another run may be pruning the same folder.
        entries = []
        for name in os.listdir(self.folder):
            try:
                entries.append((os.stat(os.path.join(self.folder, name)).st_mtime, name))
            except OSError:
                pass
        for _, name in sorted(entries)[:max(0, len(entries) - CACHE_LIMIT)]:
            try:
                os.remove(os.path.join(self.folder, name))
            except OSError:
                pass


def touch(path):
    """Marks a kept result used, for pruning (it may be gone already)."""
    try:
        os.utime(path)
    except OSError:
        pass


def present(files, source, headers, dirs):
    """A digest of the files found where a name `source` or `headers` include
    could be: beside the file naming it, in each search folder, and, for each
    header, its own name in every search folder."""
    places = set()
    for path in [source] + headers:
        for name in files.names(path):
            if os.path.isabs(name):
                places.add(os.path.normpath(name))
            else:
                places.update(os.path.normpath(os.path.join(folder, name))
                              for folder in [os.path.dirname(path)] + dirs)
    for path in headers:
        for folder in dirs:
            if path.startswith(folder + "/"):
                places.update(os.path.join(other, path[len(folder) + 1:]) for other in dirs)
    found = "\n".join(sorted(place for place in places if files.isfile(place)))
    return hashlib.sha256(found.encode()).hexdigest()


def trace(stderr, directory):
    """clang's own report (-v: its search folders; -H: every file it read),
    taken out of clang-tidy's stderr: (the rest, folders, missing folders,
    headers), or None when it is not there."""
    lines = stderr.splitlines()
    if "End of search list." not in lines:
        return None
    end = lines.index("End of search list.")
    start = next((i for i in range(end) if re.match(r"(\S+ )?(clang|gcc) version ", lines[i])), None)
    if start is None:
        return None
    dirs, missing, listing = [], [], False
    for line in lines[start:end]:
        m = re.match(r'ignoring nonexistent directory "(.*)"$', line)
        if m:
            missing.append(os.path.normpath(os.path.join(directory, m.group(1))))
        elif line.startswith("#include ") and line.endswith("search starts here:"):
            listing = True
        elif listing and line.startswith(" "):
            dirs.append(os.path.normpath(os.path.join(directory, line.strip())))
    headers, rest, guards = [], [], False
    for line in lines[:start] + lines[end + 1:]:
        m = re.match(r"\.+ (.+)$", line)
        if m:
            headers.append(os.path.normpath(os.path.join(directory, m.group(1))))
        elif line == "Multiple include guards may be useful for:":
            guards = True
        elif not (guards and os.path.normpath(os.path.join(directory, line)) in headers):
            guards = False
            rest.append(line)
    return "".join(line + "\n" for line in rest), dirs, missing, sorted(set(headers))


def clang_tidy_identity():
    """clang-tidy's version and the program file itself (a new package
    replaces it)."""
    program = os.path.realpath(shutil.which("clang-tidy") or "clang-tidy")
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    try:
        status = os.stat(program)
        return [version, program, status.st_size, status.st_mtime_ns]
    except OSError:
        return [version, program]


def clang_tidy_units(tree, files, identity, own):
    """Each source's clang-tidy command line, and the digest its result is
    kept under."""
    config = os.path.join(tree.root, ".clang-tidy")
    extra = ["--extra-arg=" + a for a in clang_target_args(tree)]
    with open(config, "rb") as f:
        settings = hashlib.sha256(f.read()).hexdigest()
    env = {name: os.environ.get(name) for name in SEARCH_ENV}
    units = []
    for rel in files:
        path = os.path.join(tree.root, rel)
        argv = ["clang-tidy", "--quiet", "--config-file=" + config] + extra
        entry = {"directory": tree.entries[rel]["directory"], "arguments": tree.command(rel)}
        with open(path, "rb") as f:
            source = hashlib.sha256(f.read()).hexdigest()
        key = hashlib.sha256(json.dumps([identity, own, settings, env, argv, entry, path, source])
                             .encode()).hexdigest()
        units.append((rel, path, argv, entry["directory"], key))
    return units


def run_clang_tidy(folder, argv, path, directory, files, since):
    """One fresh clang-tidy run: its return code and output, and the files
    it read, or None as the result to keep when it failed or a file it read
    changed since the lint run began (the digests taken may be older than
    what clang read)."""
    proc = subprocess.run(argv + ["--extra-arg=-H", "--extra-arg=-v", "-p", folder, path],
                          capture_output=True, text=True)
    return keep(proc, path, directory, files, since, "clang-tidy")


def keep(proc, path, directory, files, since, tool):
    """A run's return code and output, and what to keep of it."""
    read = trace(proc.stderr, directory)
    if read is None:
        return proc.returncode, proc.stdout + proc.stderr, None
    rest, dirs, missing, headers = read
    output = proc.stdout + rest
    kept = None
    failed = proc.returncode < 0 or (proc.returncode != 0 and not findings(output, tool, ""))
    if not failed and not any(changed_since(p, since) for p in [path] + headers):
        kept = {"returncode": proc.returncode, "output": output, "source": path, "dirs": dirs,
                "missing": missing, "headers": [[p, files.digest(p)] for p in headers],
                "present": present(files, path, headers, dirs)}
    return proc.returncode, output, kept


def changed_since(path, since):
    # A file's time comes from a coarser clock than time.time(), a few
    # milliseconds behind.
    try:
        return os.stat(path).st_mtime > since - 0.01
    except OSError:
        return True


def clang_tidy_findings(tree, rel, returncode, output, tool="clang-tidy"):
    found = findings(output, tool, tree.name)
    if returncode != 0 and not found:
        found = [(rel, "error", "failed (exit %d): %s" % (returncode, output.strip()), tool, tree.name)]
    return found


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
    parser.add_argument("--fresh", action="store_true",
                        help="run clang-tidy on every source, giving no kept result (the new ones are kept)")
    parser.add_argument("--cache", help="where clang-tidy's results are kept (default: each build tree's lint-cache)")
    parser.add_argument("files", nargs="*", help="product sources to lint, e.g. send/launcher.cpp (default: all)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    start = time.time()
    trees = [Tree(build, root) for build in args.build]
    with open(os.path.abspath(__file__), "rb") as f:
        own = hashlib.sha256(f.read()).hexdigest()
    identity = clang_tidy_identity()
    seen = Files()
    every = []
    units = {"clang-tidy": 0, "gcc": 0}
    reused = {"clang-tidy": 0, "gcc": 0}
    with tempfile.TemporaryDirectory(prefix="dropwell-lint-") as scratch:
        plans = []
        for tree in trees:
            files = args.files or sorted(tree.entries)
            unknown = [rel for rel in files if rel not in tree.entries]
            if unknown:
                print("lint: not a product source of %s: %s" % (tree.build, " ".join(unknown)), file=sys.stderr)
                return 2
            folder = tree.database(os.path.join(scratch, tree.name), files)
            cache = Cache(args.cache or os.path.join(tree.build, "lint-cache"), seen)
            todo = []
            for tool, unit in [("clang-tidy", u) for u in clang_tidy_units(tree, files, identity, own)] + \
                    [("gcc", u) for u in gcc_units(tree, files, own)]:
                kept = None if args.fresh else cache.lookup(unit[-1])
                if kept:
                    every += clang_tidy_findings(tree, unit[0], kept["returncode"], kept["output"], tool)
                else:
                    todo.append((tool, unit))
            for tool in ("clang-tidy", "gcc"):
                units[tool] += len(files)
                reused[tool] += len(files) - sum(1 for t, _ in todo if t == tool)
                print("== %s (%s): %d files, %d results reused" % (
                    "clang-tidy" if tool == "clang-tidy" else "GCC's " + " ".join(GCC_WARNINGS), tree.name,
                    len(files), len(files) - sum(1 for t, _ in todo if t == tool)), flush=True)
            print("== cppcheck (%s): %d files" % (tree.name, len(files)), flush=True)
            plans.append((tree, folder, files, cache, todo))
        # Both analysers of every tree share the jobs; cppcheck, one process
        # for all sources, starts first.
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            checks = [pool.submit(run_cppcheck, tree, folder, files, args.jobs) for tree, folder, files, _, _ in plans]
            runs = [(tree, cache, tool, rel, key,
                     pool.submit(run_clang_tidy, folder, argv, path, directory, seen, start) if tool == "clang-tidy"
                     else pool.submit(run_gcc, argv, path, directory, seen, start))
                    for tree, folder, _, cache, todo in plans for tool, (rel, path, argv, directory, key) in todo]
            for tree, cache, tool, rel, key, run in runs:
                returncode, output, kept = run.result()
                every += clang_tidy_findings(tree, rel, returncode, output, tool)
                if kept:
                    cache.store(key, kept)
            for check in checks:
                every += check.result()
        for cache in {plan[3].folder: plan[3] for plan in plans}.values():
            cache.prune()
    # A header's finding comes once per source including it, and per architecture.
    merged = {}
    for where, kind, text, check, arch in every:
        merged.setdefault((where, kind, text, check), []).append(arch)
    for (where, kind, text, check), archs in sorted(merged.items()):
        print("%s: %s: %s [%s] (%s)" % (os.path.relpath(where, root) if where.startswith("/") else where,
                                       kind, text, check, ", ".join(sorted(set(archs)))))
    print("lint: %d findings in %.0f s (%d of %d clang-tidy results reused) (%d of %d GCC results reused)"
          % (len(merged), time.time() - start, reused["clang-tidy"], units["clang-tidy"], reused["gcc"], units["gcc"]))
    return 1 if merged else 0


if __name__ == "__main__":
    sys.exit(main())
