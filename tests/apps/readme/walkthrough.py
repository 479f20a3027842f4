#!/usr/bin/env python3
"""The README walk-through: the ```sh blocks of README.md's "Using Corvane" section, run in order in
one shell as a newcomer would paste them, against this build.

  walkthrough.py --source DIR --build DIR [--keep]

The shell starts in a copy of the clone made of links (its build/ is the build folder given), with a
home of its own as HOME and TMPDIR and a session bus of its own (dbus-run-session). Every command
must succeed (the shell runs with errexit and pipefail). A line "# → TEXT" in a block is what the
block prints: some line of the block's output must match TEXT, where "…" stands for any text, and
these lines must come in the order they are written. Once the blocks have run, no program of the
home may stay (the helper the plug-in started ends with its host): one still running a while later
fails the walk-through. Whatever is left is ended. Exit status 0 when all went well, 77 (skipped)
when dovecot-imapd is not installed, 1 otherwise.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SECTION = "## Using Corvane"


def blocks(readme):
    """The ```sh blocks of the section, each as (first line number, text)."""
    text = open(readme, encoding="utf-8").read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        sys.exit(f"README.md has no section {SECTION!r}")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    first_line = text[:start].count("\n") + 2
    found = []
    for match in re.finditer(r"^```sh\n(.*?)^```$", section, re.M | re.S):
        found.append((first_line + section[:match.start()].count("\n"), match.group(1)))
    return found


def expectations(block):
    return [line[len("# → "):] for line in block.splitlines() if line.startswith("# → ")]


def matches(pattern, line):
    return re.fullmatch(".*?".join(re.escape(part) for part in pattern.split("…")), line) is not None


def shadow_clone(source, build, into):
    """A folder of links to the clone's entries, with build/ the build folder."""
    os.makedirs(into)
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(into, name))
    os.symlink(os.path.abspath(build), os.path.join(into, "build"))


def alive(pid):
    """Whether the process runs (a zombie, ended but not yet reaped, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def programs_of(home):
    """{pid: what it is} for the processes running from inside the home (the helper, the update
    helper: started by the launcher in a session of their own) or listed as running applications
    in one of its homes' registries."""
    found = {}
    root = os.path.realpath(home) + "/"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.path.realpath(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.startswith(root) and alive(int(pid)):
            found[int(pid)] = exe[len(root):]
    for folder, _, names in os.walk(home):
        if os.path.basename(folder) != "corvane-running-applications":
            continue
        for name in names:
            identifier, _, pid = name.rpartition("@")
            if identifier and pid.isdigit() and alive(int(pid)):
                found.setdefault(int(pid), identifier)
    return found


def programs_left(home, seconds):
    """The programs of the home still running after waiting up to `seconds` for them to end."""
    deadline = time.monotonic() + seconds
    while True:
        left = programs_of(home)
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def end_programs(programs):
    for pid in programs:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--keep", action="store_true", help="leave the home for a look")
    args = parser.parse_args()
    if not os.access("/usr/sbin/dovecot", os.X_OK):
        print("skipped: dovecot-imapd is not installed (scripts/setup installs it)")
        # Where every peer is required (CI), a missing one fails the run instead of skipping it.
        return 1 if os.environ.get("CORVANE_PEERS_REQUIRED") == "1" else 77
    found = blocks(os.path.join(args.source, "README.md"))
    if not found:
        print("README.md's walk-through has no ```sh blocks")
        return 1

    # The README's own homes go inside this one, and the host's control socket inside those: a
    # long temporary folder would take the socket's path past its 108 bytes, so that folder is
    # used only while it is short.
    parent = tempfile.gettempdir()
    home = tempfile.mkdtemp(prefix="cv-readme-", dir=parent if len(parent) <= 24 else "/tmp")
    out = os.path.join(home, ".walkthrough")
    os.makedirs(out)
    clone = os.path.join(out, "clone")
    shadow_clone(os.path.abspath(args.source), os.path.abspath(args.build), clone)
    script = ["set -euo pipefail"]
    for i, (_, text) in enumerate(found):
        script += [f'exec > "{out}/{i}.out" 2>&1', f'echo {i} > "{out}/at"', text]
    open(os.path.join(out, "script.sh"), "w").write("\n".join(script) + "\n")
    env = {key: value for key, value in os.environ.items() if not key.startswith("DBUS_")}
    env.update(HOME=home, TMPDIR=home, LC_ALL="C.UTF-8")
    env.pop("CORVANE_SYSTEM_ROOT", None)
    log = open(os.path.join(out, "shell.log"), "w")
    shell = subprocess.Popen(["dbus-run-session", "--", "bash", os.path.join(out, "script.sh")], cwd=clone, env=env,
                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    # A block that waits for something that never comes (a server that did not start) fails alone.
    block_limit = float(os.environ.get("CORVANE_WALKTHROUGH_BLOCK_SECONDS", "300"))
    at_file, last_at, since = os.path.join(out, "at"), None, time.monotonic()
    status = None
    left = {}
    try:
        while status is None:
            try:
                status = shell.wait(timeout=1)
            except subprocess.TimeoutExpired:
                now_at = open(at_file).read() if os.path.exists(at_file) else None
                if now_at != last_at:
                    last_at, since = now_at, time.monotonic()
                elif time.monotonic() - since > block_limit:
                    print(f"a block ran past {block_limit:.0f} seconds: stopped")
                    status = -1
    finally:
        # What the blocks left running ends with the session's process group. The programs of the
        # home end by themselves once their host has quit: any still there after a while is one
        # that would stay on a newcomer's machine (after a block that failed, it is only ended).
        try:
            os.killpg(shell.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shell.wait()
        left = programs_left(home, 30 if status == 0 else 0)
        end_programs(left)

    failures = []
    reached = int(open(os.path.join(out, "at")).read()) if os.path.exists(os.path.join(out, "at")) else -1
    for i, (line, text) in enumerate(found):
        if i > reached:
            break
        output = open(os.path.join(out, f"{i}.out"), encoding="utf-8", errors="replace").read().splitlines()
        where = f"README.md:{line}"
        if status != 0 and i == reached:
            failures.append(f"{where}: the block failed (status {status}); it printed:\n" + "\n".join(output[-30:]))
            break
        at = 0
        for expected in expectations(text):
            while at < len(output) and not matches(expected, output[at]):
                at += 1
            if at == len(output):
                failures.append(f"{where}: no line matches (in order) \"# → {expected}\"; the block printed:\n" +
                                "\n".join(output[-30:]))
                break
            at += 1
    if status == 0 and left:
        failures.append("programs of the home still ran after the walk-through: " +
                        ", ".join(f"{what} ({pid})" for pid, what in sorted(left.items())))
    if status != 0 and reached < 0:
        failures.append(f"the walk-through did not start (status {status}): " +
                        open(os.path.join(out, "shell.log"), errors="replace").read())
    for failure in failures:
        print(failure)
    print(f"{len(found)} blocks of README.md, {reached + 1} run; {len(failures)} failed")
    if args.keep:
        print(f"the home is left at {home}")
    else:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures or reached + 1 < len(found) else 0


if __name__ == "__main__":
    sys.exit(main())
