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

DEV_KEY = "0" * 40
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


class Arch:
    """How one architecture's tree is configured and its suite run."""

    def __init__(self, name, stub=None):
        self.name = name
        triple = "x86_64-w64-mingw32" if name == "x64" else "i686-w64-mingw32"
        self.toolchain = os.path.join("cmake", "toolchain-%s.cmake" % triple)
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
    """One scratch tree, and a Wine prefix of its own: the tests write the
    user's registry, so two at once must not share one."""

    def __init__(self, args, arch, results, index):
        self.args = args
        self.arch = arch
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
        fresh = not os.path.exists(os.path.join(self.build, "CMakeCache.txt"))
        if fresh:
            print("== %sconfiguring the scratch build in %s" % (self.name, self.build), flush=True)
        # Configured again each time, so an older tree gets today's options. A
        # warning is no error here: a mutant meets the tests, not the compiler.
        subprocess.run(["cmake", "-S", self.src, "-B", self.build, "--toolchain",
                        os.path.join(self.src, self.arch.toolchain),
                        "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DBUILD_TESTING=ON", "-DDROPWELL_WARNINGS_AS_ERRORS=OFF",
                        "-DDROPWELL_APP_KEY=" + DEV_KEY, "-DDROPWELL_WINEPREFIX=" + self.prefix]
                       + self.arch.cmake_args, check=True, stdout=subprocess.DEVNULL)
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
        for gtest_filter in self.arch.rounds(self.args.filter):
            verdict = self.run_round(gtest_filter, timeout)
            if verdict[0] != "survived":
                break
        return verdict

    def run_round(self, gtest_filter, timeout):
        cmd = [os.path.join(self.build, "wine-run"), os.path.join(self.build, "dropwell-tests.exe"),
               "--gtest_fail_fast", "--gtest_filter=" + gtest_filter]
        try:
            proc = subprocess.run(cmd, capture_output=True, timeout=timeout, env=dict(os.environ, **self.arch.env))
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

    def run(self, queue):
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
            group = queue.take()
            if group is None:
                return
            self.run_group(group, timeout, queue.total)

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
                ok, _ = self.compile(mu.path)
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
