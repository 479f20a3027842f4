# The scripted-writes comparison for one message count (see run-scripted-writes-bench).
import glob
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostbench  # noqa: E402

count = int(sys.argv[1])
runs = int(os.environ.get("CV_BENCH_RUNS", "3"))
print("\n== %d messages, one line per message, %d runs per side ==" % (count, runs))
home = hostbench.started_home(count, "corvane-scripted-writes.")
try:
    ids = home.envelope_ids()
    assert len(ids) == count, "%d messages in the library" % len(ids)

    # The same messages for notmuch: each message file's message bytes as a maildir file.
    maildir = os.path.join(home.work, "maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    files = {int(os.path.basename(p).split(".")[0]): p for p in glob.glob(home.mail + "/V5/**/*.emlx", recursive=True)}
    message_ids = {}
    for library_id in ids:
        with open(files[library_id], "rb") as f:
            data = f.read()
        newline = data.index(b"\n")
        message = data[newline + 1:newline + 1 + int(data[:newline])]
        found = re.search(rb"^Message-ID:\s*<([^>\r\n]+)>", message, re.M | re.I)
        message_ids[library_id] = found.group(1).decode()
        with open(os.path.join(maildir, "cur", "%d.bench:2,S" % library_id), "wb") as f:
            f.write(message)
    config = os.path.join(home.work, "notmuch-config")
    with open(config, "w") as f:
        f.write("[database]\npath=%s\n[new]\ntags=\n[search]\nexclude_tags=\n" % maildir)
    notmuch_env = dict(os.environ, NOTMUCH_CONFIG=config)
    subprocess.run(["notmuch", "new", "--quiet"], check=True, env=notmuch_env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    # The sides alternate (Corvane, notmuch, Corvane, ...), so a drift of the machine's load falls on
    # both alike; run 0 warms both up and is not counted. Each run replaces the keyword or tag the run
    # before set with a new one, so every line changes something and no side's tags pile up.
    answered, with_files, cpu_answered, cpu_files = [], [], [], []
    notmuch, notmuch_cpu = [], []
    load_before = hostbench.load()

    def children_cpu():
        t = os.times()
        return t.children_user + t.children_system

    for run in range(0, runs + 1):
        lines = hostbench.set_lines(ids, "Bench%d" % run)
        os.sync()
        cpu0, ctl0 = home.host_cpu(), children_cpu()
        start = time.monotonic()
        replies = home.mailctl(["--wait", "600"], stdin=lines)
        answered_at = time.monotonic()
        cpu1, ctl1 = home.host_cpu(), children_cpu()
        home.mailctl(["--wait", "600", "idle"])
        end = time.monotonic()
        cpu2, ctl2 = home.host_cpu(), children_cpu()
        assert replies.count(b'{"ok":true') == count, "not every line was answered ok"
        if run > 0:
            answered.append((answered_at - start) * 1000)
            with_files.append((end - start) * 1000)
            cpu_answered.append((cpu1 - cpu0 + ctl1 - ctl0) * 1000)
            cpu_files.append((cpu2 - cpu0 + ctl2 - ctl0) * 1000)

        batch = os.path.join(home.work, "batch")
        with open(batch, "w") as f:
            for library_id in ids:
                f.write("%s+bench%d -- id:%s\n" % ("-bench%d " % (run - 1) if run > 0 else "", run,
                                                   message_ids[library_id]))
        os.sync()
        before = children_cpu()
        start = time.monotonic()
        subprocess.run(["notmuch", "tag", "--batch", "--input=" + batch], check=True, env=notmuch_env)
        if run > 0:
            notmuch.append((time.monotonic() - start) * 1000)
            notmuch_cpu.append((children_cpu() - before) * 1000)
    load_after = hostbench.load()
    last = home.mailctl(["get \"Corvane Keywords\" of message %d" % ids[-1]]).decode().strip()
    tagged = subprocess.run(["notmuch", "count", "tag:bench%d" % runs], capture_output=True, env=notmuch_env,
                            text=True).stdout.strip()
    tags = subprocess.run(["notmuch", "search", "--output=tags", "id:" + message_ids[ids[-1]]], capture_output=True,
                          env=notmuch_env, text=True).stdout.split()

    print("load before: %s" % load_before)
    print("load after:  %s" % load_after)
    print("%d cores; %d runs a side, alternating, after one run of each to warm up" % (os.cpu_count(), runs))
    print("Corvane: %d set lines through one mailctl session, each replacing the message's keywords; CPU is the host"
          " process's (all its threads) and the mailctl clients'" % count)
    print("  answered (all committed): wall %s; CPU %s" % (hostbench.summary(answered), hostbench.summary(cpu_answered)))
    print("  + files written (idle):   wall %s; CPU %s" % (hostbench.summary(with_files), hostbench.summary(cpu_files)))
    print("  last message's keywords:  %s" % last)
    print("notmuch: %d lines through one \"notmuch tag --batch\" process, each replacing the run before's tag with a"
          " new one (its database only, no message file)" % count)
    print("  tagged:                   wall %s; CPU %s" % (hostbench.summary(notmuch), hostbench.summary(notmuch_cpu)))
    print("  messages with the tag:    %s; last message's tags: %s" % (tagged, " ".join(tags)))
    per_line = 1000.0 / count  # ms -> microseconds per line
    print("CPU per line (medians): Corvane with files %.0f us, answered %.0f us; notmuch %.0f us" %
          (statistics.median(cpu_files) * per_line, statistics.median(cpu_answered) * per_line,
           statistics.median(notmuch_cpu) * per_line))
    print("ratio of the medians, wall: answered / notmuch %.2f (target at most 2), with files / notmuch %.2f "
          "(target below 1)" % (statistics.median(answered) / statistics.median(notmuch),
                               statistics.median(with_files) / statistics.median(notmuch)))
    print("ratio of the medians, CPU: Corvane with files / notmuch %.2f (target at most 1.5), answered / notmuch "
          "%.2f  (the host is a running process, a warm start; notmuch's figure includes its process start "
          "and database open)" % (statistics.median(cpu_files) / statistics.median(notmuch_cpu),
                                  statistics.median(cpu_answered) / statistics.median(notmuch_cpu)))
finally:
    home.close()
