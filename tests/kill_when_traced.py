"""Runs a Windows program in PREFIX with Wine's msi trace on a pipe of one
page, and once a pattern has been traced N times reads no further, so that
the program stops within a page of trace, and ends every process of PREFIX
with wineserver -k: a program killed at a point of its own work, every time.

    kill_when_traced.py PREFIX N PATTERN COMMAND...

Exits 0 once it has killed, 1 if the program ended before the pattern came
N times."""

import fcntl
import os
import subprocess
import sys

F_SETPIPE_SZ = 1031


def main():
    prefix, count, pattern, command = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4:]
    # Only this prefix's server: never the one of the prefix the caller runs in.
    env = dict(os.environ, WINEPREFIX=prefix, DROPWELL_TEST_PREFIX=prefix)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
                               env=dict(env, WINEDEBUG="+msi"))
    os.close(write_end)
    seen, pending = 0, b""
    while seen < count:
        chunk = os.read(read_end, 256)
        if not chunk:
            program.wait()
            print("kill_when_traced.py: the program ended after %d of %d times %s" % (seen, count, pattern.decode()))
            return 1
        pending += chunk
        *lines, pending = pending.split(b"\n")
        seen += sum(pattern in line for line in lines)
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, check=False)
    program.wait()
    os.close(read_end)
    return 0


if __name__ == "__main__":
    sys.exit(main())
