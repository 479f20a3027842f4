# What the scripted-writes and host-memory benchmarks share: a generated mail home with the plug-in,
# a host started on it and waited for until its start-up work is done, mailctl sessions, and the
# host's processor time and resident memory read from /proc.
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

BIN = os.environ["CV_BENCH_BIN"]
BUNDLE = os.environ["CV_BENCH_BUNDLE"]
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    """The load average, marked as the other benchmarks mark it (bench/support/peer.sh)."""
    peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "peer.sh")
    return subprocess.run(["bash", "-c", '. "$1"; peer_load', "bash", peer], capture_output=True, text=True,
                          check=True).stdout.strip()


def summary(values, unit="ms", digits=0):
    return "min %.*f %s, median %.*f %s" % (digits, min(values), unit, digits, statistics.median(values), unit)


class Home:
    """A home of `count` messages in INBOX with the plug-in installed, and its host."""

    def __init__(self, count, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.work, "home")
        self.mail = os.path.join(self.home, "Library", "Mail")
        self.env = dict(os.environ, HOME=self.home)
        for key in ("CORVANE_SYSTEM_ROOT", "CORVANE_PLUGIN_BUNDLE", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(key, None)
        os.makedirs(os.path.join(self.mail, "Bundles"))
        os.makedirs(os.path.join(self.mail, "Quenbry"))
        shutil.copytree(BUNDLE, os.path.join(self.mail, "Bundles", os.path.basename(BUNDLE)), symlinks=True)
        subprocess.run([BIN + "/cv-emlx-gen", "--out", self.mail + "/V5", "--mailboxes", "INBOX", "--count",
                        str(count), "--seed", "11", "--header-tags", "0", "--no-deleted", "--plist-tags", "0.3",
                        "--envelope-index"], check=True, stdout=subprocess.DEVNULL, env=self.env)
        self.host = None

    def envelope_ids(self):
        with sqlite3.connect("file:%s?mode=ro" % (self.mail + "/V5/MailData/Envelope Index"), uri=True) as db:
            return [row[0] for row in db.execute("SELECT ROWID FROM messages ORDER BY ROWID")]

    def tag_ids(self):
        with sqlite3.connect("file:%s?mode=ro" % (self.mail + "/Quenbry/Corvane5Data.db"), uri=True) as db:
            return {row[0] for row in db.execute("SELECT LibraryID FROM tagdata")}

    def start(self):
        # The first start builds the tag database; the second scans the files it has no row for,
        # waited for to its end, so that what is measured races with nothing.
        script = os.path.join(self.work, "first")
        with open(script, "w") as f:
            f.write("complete deferred account initialization\nidle\nquit\n")
        subprocess.run([BIN + "/mailhost", "--script", script], check=True, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(self.work, "first.log"), "w"), env=self.env)
        # CV_BENCH_HOST_WRAPPER runs the host under a tool ("heaptrack -o /tmp/host"); the figures
        # read from /proc are then the tool's.
        wrapper = os.environ.get("CV_BENCH_HOST_WRAPPER", "").split()
        self.host = subprocess.Popen(wrapper + [BIN + "/mailhost"], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, "mailhost.log"), "w"), env=self.env)
        self.mailctl(["--wait", "600", "complete deferred account initialization"])
        wanted = set(self.envelope_ids())
        for _ in range(36000):
            try:
                if wanted <= self.tag_ids():
                    break
            except sqlite3.Error:
                pass
            time.sleep(0.1)
        else:
            raise SystemExit("the start-up scan did not end")
        self.mailctl(["--wait", "600", "idle"])

    def mailctl(self, arguments, stdin=None):
        result = subprocess.run([BIN + "/mailctl"] + arguments, input=stdin, capture_output=True, env=self.env)
        if result.returncode != 0:
            raise SystemExit("mailctl %s failed (%d): %s %s" % (arguments[:3], result.returncode,
                                                                 result.stdout[-500:], result.stderr[-500:]))
        return result.stdout

    def host_cpu(self):
        """The host's processor time so far, in seconds (its own and its threads')."""
        with open("/proc/%d/stat" % self.host.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def host_memory_mib(self):
        """The host's resident memory: total, anonymous (its heap and stacks), file-backed and shared."""
        values = {}
        with open("/proc/%d/status" % self.host.pid) as f:
            for line in f:
                key = line.split(":")[0]
                if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    values[key] = int(line.split()[1]) / 1024.0
        return values

    def host_heap_mib(self):
        """What the host's allocator has in use and keeps free (its "heap" command), in MiB."""
        heap = json.loads(self.mailctl(["heap"]))["result"]
        return {key: heap[key] / (1024.0 * 1024.0) for key in ("in use", "free")}

    def host_rss_mib(self):
        return self.host_memory_mib().get("VmRSS", 0.0)

    def close(self):
        if self.host:
            try:
                self.mailctl(["quit"])
            except SystemExit:
                pass
            try:
                self.host.wait(timeout=600)
            except subprocess.TimeoutExpired:
                self.host.kill()
        shutil.rmtree(self.work, ignore_errors=True)


def started_home(count, prefix):
    """Prints the load, writes a home of `count` messages and starts its host."""
    print("load average at the start: %s" % load())
    print("writing the mail home and starting the host ...", flush=True)
    home = Home(count, prefix)
    try:
        home.start()
    except BaseException:
        home.close()
        raise
    return home


def set_lines(ids, keyword):
    return "".join('set "Corvane Keywords" of message %d to ["%s"]\n' % (i, keyword) for i in ids).encode()
