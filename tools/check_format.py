#!/usr/bin/env python3
"""Checks that every C and C++ file git tracks (ui/ and third_party/ aside) is as clang-format 14
writes it with the .clang-format at the root.

Usage: check_format.py SOURCE_ROOT CLANG_FORMAT. Prints the name of each file that differs and
exits 1 when there is one; `CLANG_FORMAT -i FILE` formats it.
"""
import concurrent.futures
import os
import re
import subprocess
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIPPED = ("ui/", "third_party/")
VERSION = 14
BATCH = 40


def tracked_sources(root: str) -> list[str]:
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                            capture_output=True, text=True).stdout.split("\0")
    return sorted(p for p in listed if p.endswith(SUFFIXES) and not p.startswith(SKIPPED)
                  and os.path.isfile(os.path.join(root, p)))


def differing(root: str, clang_format: str, files: list[str]) -> set[str]:
    """The files of `files` that clang-format would change."""
    run = subprocess.run([clang_format, "--dry-run", "-Werror", *files], cwd=root,
                         capture_output=True, text=True)
    if run.returncode == 0:
        return set()
    named = {line.split(":", 1)[0] for line in run.stderr.splitlines()
             if "[-Wclang-format-violations]" in line}
    if not named:  # failed without naming a file: say why
        raise RuntimeError(run.stderr.strip() or f"{clang_format} exited {run.returncode}")
    return named


def main() -> int:
    root, clang_format = sys.argv[1], sys.argv[2]
    try:
        version = subprocess.run([clang_format, "--version"], capture_output=True,
                                 text=True).stdout
    except OSError:
        print(f"clang-format {VERSION} is not installed ({clang_format})")
        return 1
    found = re.search(r"version (\d+)\.", version)
    if not found or int(found.group(1)) != VERSION:
        print(f"{clang_format} is not clang-format {VERSION}: {version.strip()}")
        return 1
    files = tracked_sources(root)
    batches = [files[i:i + BATCH] for i in range(0, len(files), BATCH)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = pool.map(lambda batch: differing(root, clang_format, batch), batches)
        bad = sorted(set().union(*results))
    for name in bad:
        print(f"{name}: not formatted")
    if bad:
        print(f"{len(bad)} of {len(files)} files differ from clang-format {VERSION}'s output")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
