"""The results: kept in the scratch folder after each mutant, so a run goes on
where the last one stopped, and told as a table with the counts at the end."""

import json
import os
import threading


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

    def current(self, key, file_digest, gtest_filter, tests_digest):
        """The result for a mutant that still holds: its file's code and the
        filter as they were, and, for a survivor, the tests too."""
        res = self.data.get(key)
        if (res and res["file"] == file_digest and res.get("filter") == gtest_filter
                and (res["status"] != "survived" or res["tests"] == tests_digest)):
            return res
        return None


# What the x86 build made of a mutant that built to the same x64 binary.
ON_X86 = {"caught": "caught on x86", "survived": "survived on x86", "not built": "not built on x86",
          "same binary": "same binary on both"}


def report(mutants, equivalents, results, arch, seconds, x86=None):
    """Prints each mutant's result and the counts; returns how many survived.
    `x86(mutant)` gives the x86 result of a mutant the x64 build could not
    tell apart, or None when it has not met the x86 suite."""
    counts = dict.fromkeys(("caught", "survived", "not built", "equivalent", "same binary"), 0)
    on_x86 = dict.fromkeys(list(ON_X86.values()) + ["not run on x86"], 0)
    print("\n%4s  %-40s %-18s %-10s %s" % ("#", "mutant", "slip", "result", "by"))
    for mu in mutants:
        if mu.key in equivalents:
            status, by = "equivalent", equivalents[mu.key]
        else:
            res = results.data[mu.key]
            status, by = res["status"], res["by"]
        counts[status] += 1
        shown = status
        if status == "same binary" and x86:
            res = x86(mu)
            shown = ON_X86[res["status"]] if res else "not run on x86"
            on_x86[shown] += 1
            by = res["by"] if res else ""
        print("%4d  %-40s %-18s %-10s %s" % (mu.id, "%s:%d" % (mu.path, mu.line), mu.op, shown, by))
        if status == "survived" or shown == "survived on x86":
            print("      %s  =>  %s" % (mu.before, mu.after))
    made = counts["caught"] + counts["survived"]
    tail = ""
    if counts["same binary"] and x86:
        tail = "; of those, on x86: %s" % ", ".join("%d %s" % (n, name.replace(" on x86", ""))
                                                     for name, n in on_x86.items())
    print("\nmutate%s: %d mutants made, %d caught, %d survived, %d equivalent, %d not built, "
          "%d built to the same binary%s; %.0f s"
          % ("" if arch == "x64" else " (%s)" % arch, made, counts["caught"], counts["survived"],
             counts["equivalent"], counts["not built"], counts["same binary"], tail, seconds))
    return counts["survived"] + on_x86["survived on x86"]
