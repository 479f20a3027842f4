#!/usr/bin/env python3
"""Checks that `scripts/build corvane_demo` makes everything scripts/demo and the README's commands
run: each program they call as $dir/bin/NAME or build/bin/NAME, the plug-in bundle the demo copies
with everything the build puts into it (the helper and update helper folders among them), and each
part of the bundle the demo names. The commands that build corvane_demo, as Ninja lists them from
scratch, are compared with those of the whole build; a missing one is named with the target to add.

  builds_what_it_runs.py --source DIR --build DIR --ninja PROGRAM
"""
import argparse
import os
import re
import shlex
import subprocess
import sys


def commands(ninja, build, target):
    out = subprocess.run([ninja, "-C", build, "-t", "commands", target], check=True, capture_output=True, text=True)
    return out.stdout.splitlines()


def made_paths(lines, build):
    """The files and folders the commands write, relative to the build folder (a linker's -o and
    the destinations of cmake -E copy, copy_directory and make_directory), each with the first
    file its command line makes: a target's post-build steps share the line of its link."""
    made = {}
    for line in lines:
        first = None
        for part in re.split(r"\s&&\s", line):
            try:
                words = shlex.split(part)
            except ValueError:
                continue
            destinations = []
            if "-o" in words[:-1] and " -c " not in f" {part} ":
                destinations.append(words[words.index("-o") + 1])
            if len(words) >= 3 and words[0].endswith("cmake") and words[1] == "-E":
                if words[2] in ("copy", "copy_directory", "copy_if_different") and len(words) >= 5:
                    destinations.append(words[-1])
                elif words[2] == "make_directory":
                    destinations.extend(words[3:])
            for path in destinations:
                path = os.path.relpath(os.path.normpath(os.path.join(build, path)), build)
                first = first or path
                made[path] = first
    return made


def within(path, folder):
    return path == folder or path.startswith(folder + "/")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--ninja", required=True)
    args = parser.parse_args()

    demo = open(os.path.join(args.source, "scripts/demo"), encoding="utf-8").read()
    readme = open(os.path.join(args.source, "README.md"), encoding="utf-8").read()
    needed = {}  # path in the build folder -> who relies on it
    for name in re.findall(r"\$dir/bin/([A-Za-z0-9._-]+)", demo):
        needed.setdefault("bin/" + name, "scripts/demo runs it")
    for name in re.findall(r"\bbuild/bin/([A-Za-z0-9._-]+)", readme):
        needed.setdefault("bin/" + name, "README.md names it")
    bundle = "Corvane.mailbundle"
    for part in re.findall(re.escape(bundle) + r"(/Contents/[^\"'\s]*)", demo):
        # A folder of the bundle the demo writes into: up to its first ".app" folder, if any.
        app = re.match(r"(.*?\.app)(/|$)", part)
        needed.setdefault(bundle + (app.group(1) if app else part.rstrip("/")), "scripts/demo writes into it")

    built = made_paths(commands(args.ninja, args.build, "corvane_demo"), args.build)
    everything = made_paths(commands(args.ninja, args.build, "all"), args.build)
    missing = []
    for path, why in sorted(needed.items()):
        if not any(within(made, path) for made in built):
            makers = sorted({first for made, first in everything.items() if within(made, path)})
            how = f"made with {', '.join(makers)}; add its target to corvane_demo" if makers else "nothing in the build makes it"
            missing.append(f"{path} ({why}): {how}")
    if f'"$dir/{bundle}"' in demo:
        for path in sorted(everything.keys() - built.keys()):
            if within(path, bundle):
                missing.append(f"{path} (in the bundle scripts/demo installs): made with {everything[path]}; "
                               "add its target to corvane_demo")
    if not any(within(made, bundle) for made in built):
        missing.append(f"{bundle}: corvane_demo does not make the bundle")
    for line in missing:
        print("missing:", line)
    print(f"{len(needed)} programs and bundle parts checked; {len(missing)} missing")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
