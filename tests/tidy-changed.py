#!/usr/bin/env python3
"""clang-tidy over every translation unit of src/ and tests/, in parallel, skipping the ones whose
preprocessed text (the file and every header it reaches), compile flags, checks and clang-tidy
version were already found clean: a built tree re-lints only what a change can have affected.

Usage: tidy-changed.py SOURCE_DIR BUILD_DIR
The verdicts are kept in BUILD_DIR/tidy-clean/, one empty file per clean unit's key."""

import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

FOLDERS = ("src/", "tests/")


def units(source, build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    for entry in entries:
        path = os.path.realpath(entry["file"])
        relative = os.path.relpath(path, source)
        if not relative.startswith(FOLDERS) or path in seen:
            continue
        seen.add(path)
        yield entry, path


def preprocess_arguments(entry):
    """The unit's own compile command, made to print the preprocessed text instead."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for word in words:
        if skip:
            skip = False
            continue
        if word == "-o":
            skip = True
            continue
        if word == "-c" or word.startswith(("-MD", "-MF", "-MT", "-MQ")):
            if word in ("-MF", "-MT", "-MQ"):
                skip = True
            continue
        out.append(word)
    return out + ["-E", "-P", "-C", "-dD"]  # comments (NOLINT) and macro definitions count too


def key(entry, path, salt):
    run = subprocess.run(preprocess_arguments(entry), cwd=entry["directory"], capture_output=True)
    if run.returncode != 0:
        return None  # let clang-tidy report it
    digest = hashlib.sha256(salt)
    digest.update(path.encode())
    digest.update(" ".join(preprocess_arguments(entry)).encode())
    digest.update(run.stdout)
    return digest.hexdigest()


def main():
    source, build = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    tidy = "clang-tidy" if subprocess.run(["sh", "-c", "command -v clang-tidy"], capture_output=True).returncode == 0 else "clang-tidy-14"
    version = subprocess.run([tidy, "--version"], capture_output=True).stdout
    salt = version
    for config in (".clang-tidy", "src/.clang-tidy", "tests/.clang-tidy"):
        if os.path.exists(os.path.join(source, config)):
            with open(os.path.join(source, config), "rb") as f:
                salt += f.read()
    clean_dir = os.path.join(build, "tidy-clean")
    os.makedirs(clean_dir, exist_ok=True)
    jobs = os.cpu_count() or 2

    def lint(item):
        entry, path = item
        unit_key = key(entry, path, salt)
        mark = unit_key and os.path.join(clean_dir, unit_key)
        if mark and os.path.exists(mark):
            return path, True, "", True
        run = subprocess.run([tidy, "-p", build, "--quiet", path], capture_output=True, text=True)
        ok = run.returncode == 0 and "warning:" not in run.stdout and "error:" not in run.stdout
        if ok and mark:
            open(mark, "w").close()
        return path, ok, run.stdout + run.stderr, False

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lint, units(source, build)))
    failed = [r for r in results if not r[1]]
    cached = sum(1 for r in results if r[3])
    for path, _, output, _ in failed:
        lines = [line for line in output.splitlines() if "warnings generated" not in line and "Suppressed" not in line
                 and "Use -header-filter" not in line]
        print("\n".join(lines[:40]))
    print(f"clang-tidy: {len(results)} units, {cached} unchanged since found clean, {len(failed)} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
