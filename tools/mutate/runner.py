"""Running the mutants: workers, each with a scratch tree and a Wine prefix of
its own, take a file's mutants at a time, build each one and meet it with the
GoogleTest suite of one architecture."""

import os
import re
import shutil
import subprocess
import sys
import threading
import time

from project import ROOT, digest, file_digest, sync_sources

WINESERVER = "/usr/lib/wine/wineserver"
# Laid out and configured as the checkout's own trees, so ccache finds what
# those compiled; it drops -Werror while a mutant is in place.
COMPILE = os.path.join(ROOT, "tools", "mutate", "compile.sh")
# The fuzzer's budget alone is a minute; the mutants meet the rest of the suite.
DEFAULT_FILTER = "-HostProtocolFuzz.NoSequenceBreaksTheContract"
# The suite in two rounds, the tests that take milliseconds first: most
# mutants fail one of them, and the tests that start processes and wait for
# them run only for the rest.
SLOW_TESTS = ("SendWorkflow.*:Launcher.*:LauncherResult.*:CrashGuard.*:StackCookieChild.*:"
              "HostProtocolFuzz.ShrinksAFailureToTheStepsThatCauseItAndReplaysItBySeed")
ROUNDS = {DEFAULT_FILTER: ["-HostProtocolFuzz.*:" + SLOW_TESTS, SLOW_TESTS]}
# The test program stands for the host: it is built once, from the sources as
# they are, so a slip in a shared header (an interface's IID, say) meets a
# host that was built right. Only what the test program also calls directly
# (the launcher, the messages, the holders of keys, references and VARIANTs)
# is built into it again with each of its mutants.
TEST_PROGRAM_PARTS = ("send/launcher", "send/win_handles.h", "send/messages", "host/com_ptr.h", "host/variant.h")

STOP = threading.Event()
FAILED = threading.Event()


def running_case(output):
    """The case a program's output ends in: the one that crashed or hung."""
    running = re.findall(r"^\[ RUN      \] ([\w/.]+)", output, re.M)
    return running[-1] if running else "start-up"


def toolchain_changed(build):
    """Whether the tree keeps the compilers of a toolchain file other than the
    one it is now configured with: CMake reads it only when a tree is first
    configured, so a tree made before its preset's changed keeps the old one."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            given = re.search(r"^CMAKE_TOOLCHAIN_FILE:FILEPATH=(.*)$", f.read(), re.M)
    except OSError:
        return False
    for folder in os.listdir(os.path.join(build, "CMakeFiles")):
        try:
            with open(os.path.join(build, "CMakeFiles", folder, "CMakeSystem.cmake")) as f:
                used = re.search(r'^include\("(.*)"\)$', f.read(), re.M)
        except OSError:
            continue
        return bool(given and used and used.group(1) != given.group(1))
    return False


class Arch:
    """How one architecture's tree is configured and its suite run."""

    def __init__(self, name, stub=None):
        self.name = name
        self.cmake_args, self.env = [], {}
        if name == "x86":
            # A 32-bit child would be emulated too: the tests start the 64-bit stub.
            stub = os.path.abspath(stub)
            self.cmake_args = ["-DDROPWELL_STUB_EXE=" + stub]
            self.env = {"DWL_STUB_EXE": "Z:" + stub.replace("/", "\\")}

    def rounds(self, gtest_filter):
        # Every 32-bit process start is emulated: the x86 suite runs as one.
        if self.name == "x86":
            return [gtest_filter]
        return ROUNDS.get(gtest_filter, [gtest_filter])


class Queue:
    """Each file's mutants, the largest files first, so the workers end together."""

    def __init__(self, groups):
        self.lock = threading.Lock()
        self.items = sorted(groups, key=len, reverse=True)
        self.total = sum(len(g) for g in self.items)

    def take(self):
        with self.lock:
            return self.items.pop(0) if self.items else None


class Worker:
    """One scratch tree, and a copy of the Wine prefix of its own: the tests
    write the user's registry, and a mutant that hangs has its prefix's
    server ended, so no worker runs in the prefix it was given."""

    def __init__(self, args, arch, results, index):
        self.args = args
        self.arch = arch
        self.results = results
        base = os.path.abspath(args.scratch)
        self.scratch = base if index == 0 else os.path.join(base, "worker-%d" % index)
        self.prefix = os.path.join(self.scratch, "wineprefix")
        self.src = os.path.join(self.scratch, "src")
        self.build = os.path.join(self.src, "build", arch.name)
        self.name = "" if args.jobs == 1 else "w%d " % index
        self.tests_digest = digest([os.path.join(ROOT, "tests"), os.path.join(ROOT, "testing")])

    def binaries(self):
        """The plug-in as built. (The test program carries its link time, so
        mutants it links are always run.)"""
        return file_digest(os.path.join(self.build, "DropwellSend.cpg"))

    def compile(self, path=None, mutant=False):
        target = "dropwell-tests" if path and path.startswith(TEST_PROGRAM_PARTS) else "DropwellSend"
        return self.make([target], mutant)

    def make(self, targets, mutant=False):
        # Paths relative to the scratch tree, as the checkout's are to it: ccache
        # then takes them for the same compilations.
        env = dict(os.environ, CCACHE_BASEDIR=self.src)
        if mutant:
            env["DROPWELL_MUTANT"] = "1"
        proc = subprocess.run(["cmake", "--build", self.build, "--target"] + targets + ["-j", "2"],
                              capture_output=True, text=True, env=env)
        return proc.returncode == 0, proc.stdout + proc.stderr

    def copy_prefix(self):
        """The worker's copy of the given prefix (a template), its binaries
        linked, made once and kept; made again when the given one is another
        or was made again (tools/prefix/copy_prefix.sh decides)."""
        source = os.path.abspath(self.args.prefix)
        if os.path.realpath(source) == os.path.realpath(self.prefix):
            sys.exit("mutate: the Wine prefix to copy, %s, is the worker's own copy" % source)
        if not os.path.isfile(os.path.join(source, ".dropwell-ready")):
            sys.exit("mutate: no Wine prefix at %s" % source)
        proc = subprocess.run(["sh", os.path.join(ROOT, "tools", "prefix", "copy_prefix.sh"), source, self.prefix],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit("mutate: %s" % (proc.stderr.strip() or "cannot copy the Wine prefix %s" % source))
        if proc.stdout.strip():
            print("== %scopied the Wine prefix %s for this worker" % (self.name, source), flush=True)

    def start_server(self):
        """One server and Wine's services for all the worker's runs, started
        apart from the runs, whose output they would otherwise hold open."""
        env = dict(os.environ, WINEPREFIX=self.prefix)
        subprocess.run(["sh", os.path.join(ROOT, "tools", "prefix", "start_server.sh"), self.prefix], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        # Through dev.sh's reaper, as the tree's wine-run does.
        reaper = [os.environ["DROPWELL_REAPER"], "run"] if os.environ.get("DROPWELL_REAPER") else []
        subprocess.run(reaper + ["setarch", "-R", "/usr/lib/wine/wine64", "wineboot"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_server(self):
        """Ends the server of the worker's own prefix, and what runs in it."""
        if os.path.isdir(self.prefix):
            subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=self.prefix),
                           stderr=subprocess.DEVNULL)

    def prepare(self):
        os.makedirs(self.src, exist_ok=True)
        self.copy_prefix()
        self.start_server()
        sync_sources(self.src)
        # A run stopped mid-build can leave a mutant's objects newer than the
        # restored source: rebuild from it.
        dirty = os.path.join(self.scratch, "mutated")
        if os.path.exists(dirty):
            with open(dirty) as f:
                stale = os.path.join(self.src, f.read().strip())
            if os.path.exists(stale):
                os.utime(stale)
        fresh = not os.path.exists(os.path.join(self.build, "CMakeCache.txt"))
        if fresh:
            print("== %sconfiguring the scratch build in %s" % (self.name, self.build), flush=True)
        # Configured again each time, so an older tree gets today's options.
        configure = (["cmake", "--preset", self.arch.name, "-DBUILD_TESTING=ON", "-DDROPWELL_WINEPREFIX=" + self.prefix,
                      "-DCMAKE_C_COMPILER_LAUNCHER=sh;" + COMPILE, "-DCMAKE_CXX_COMPILER_LAUNCHER=sh;" + COMPILE]
                     + self.arch.cmake_args)
        subprocess.run(configure, cwd=self.src, check=True, stdout=subprocess.DEVNULL)
        if toolchain_changed(self.build):
            print("== %sthe scratch build was made with another toolchain file: configuring it afresh" % self.name,
                  flush=True)
            subprocess.run(configure + ["--fresh"], cwd=self.src, check=True, stdout=subprocess.DEVNULL)
        print("== %sbuilding the unmutated plug-in and tests" % self.name, flush=True)
        if not self.args.tests_from:
            ok, log = self.make(["dropwell-tests", "dwl-stub"])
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
        for gtest_filter in self.arch.rounds(self.args.filter):
            verdict = self.run_round(gtest_filter, timeout)
            if verdict[0] != "survived":
                break
        return verdict

    def run_round(self, gtest_filter, timeout):
        cmd = [os.path.join(self.build, "wine-run"), os.path.join(self.build, "dropwell-tests.exe"),
               "--gtest_fail_fast", "--gtest_filter=" + gtest_filter]
        try:
            env = dict(os.environ, DROPWELL_TEST_PREFIX=self.prefix, **self.arch.env)
            proc = subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired as e:
            # The hung program is ended with the other processes of the worker's prefix.
            self.stop_server()
            self.start_server()
            output = (e.stdout or b"").decode("utf-8", "replace")
            return "caught", "time limit (%d s) in %s" % (timeout, running_case(output)), output
        output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
        failed = re.search(r"^\[  FAILED  \] ([\w/.]+)", output, re.M)
        if failed:
            return "caught", failed.group(1), output
        # Wine can end a crashed program with status 0: only GoogleTest's verdict counts.
        if proc.returncode == 0 and re.search(r"^\[  PASSED  \]", output, re.M):
            return "survived", "", output
        return "caught", "crash in %s (exit %d)" % (running_case(output), proc.returncode), output

    def run(self, queue):
        """Takes a file's mutants at a time from the queue until it is empty."""
        try:
            try:
                self.prepare()
            except SystemExit as failure:
                print(failure, flush=True)
                FAILED.set()
                STOP.set()
                return
            timeout = int(max(60, 3 * self.baseline))
            while not STOP.is_set():
                group = queue.take()
                if group is None:
                    return
                self.run_group(group, timeout, queue.total)
        finally:
            self.stop_server()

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
                ok, _ = self.compile(mu.path, mutant=True)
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


def run_all(args, arch, results, groups):
    """Runs the groups of mutants on `args.jobs` workers; False when a worker
    could not start (the unmutated sources fail)."""
    queue = Queue(groups)
    if not queue.total:
        return True
    os.makedirs(os.path.abspath(args.scratch), exist_ok=True)
    workers = [Worker(args, arch, results, i) for i in range(min(args.jobs, len(queue.items)))]
    threads = [threading.Thread(target=w.run, args=(queue,)) for w in workers]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.5)
    return not FAILED.is_set()
