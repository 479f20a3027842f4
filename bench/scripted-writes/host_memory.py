# The host's resident memory over a long session of tag changes (see run-host-memory-bench).
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostbench  # noqa: E402

messages = int(sys.argv[1])
changes = int(sys.argv[2])
step = int(sys.argv[3])
# Lines per mailctl session, each followed by "idle" (default: the whole step in one session). Smaller
# sessions do the same changes but let the host's background writes keep up with them, which tells
# memory held by a burst's queued work apart from memory each change keeps.
session = int(os.environ.get("CV_BENCH_SESSION_LINES", "0")) or step
print("\n== resident memory of the host: %d messages, %d tag changes in steps of %d, sessions of %d ==" % (messages, changes, step, session))
home = hostbench.started_home(messages, "corvane-host-memory.")
try:
    ids = home.envelope_ids()
    # "heap in use" is what the host's objects take; "heap free" what the allocator has freed but
    # keeps (fragmentation). A leak grows the first, fragmentation the second.
    print("%8s %12s %9s %9s %9s %11s %9s %10s %12s" % ("changes", "resident MiB", "anonymous", "file", "shared",
                                                       "heap in use", "heap free", "seconds", "host CPU s"))

    def row(changes, elapsed):
        memory = home.host_memory_mib()
        heap = home.host_heap_mib()
        print("%8d %12.1f %9.1f %9.1f %9.1f %11.1f %9.1f %10s %12.1f"
              % (changes, memory["VmRSS"], memory["RssAnon"], memory["RssFile"], memory["RssShmem"], heap["in use"],
                 heap["free"], elapsed, home.host_cpu()), flush=True)
        return memory["VmRSS"]

    row(0, "-")
    curve = {}
    done = 0
    start = time.monotonic()
    while done < changes:
        # Each change sets a keyword the message does not have yet, through mailctl sessions (one per
        # step unless CV_BENCH_SESSION_LINES is set), each followed by a wait for the message files
        # ("idle").
        lines = []
        for n in range(done, min(done + step, changes)):
            lines.append('set "Corvane Keywords" of message %d to ["Change%d"]\n' % (ids[n % len(ids)], n))
        for first in range(0, len(lines), session):
            home.mailctl(["--wait", "600"], stdin="".join(lines[first:first + session]).encode())
            home.mailctl(["--wait", "600", "idle"])
        done += len(lines)
        curve[done] = row(done, "%.1f" % (time.monotonic() - start))
    first = curve[min(curve)]
    last = curve[max(curve)]
    print("after %d changes: %.1f MiB; after %d: %.1f MiB; growth %.1f%% (target: at most 10%%); %.2f KiB per change"
          % (min(curve), first, max(curve), last, (last / first - 1) * 100,
             (last - first) * 1024 / max(1, max(curve) - min(curve))))
    print("load average at the end: %s" % hostbench.load())
finally:
    home.close()
