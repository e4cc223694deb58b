#!/usr/bin/env python3
"""Checks the direction of includes across the tree.

- base/ includes only base/; platform/ includes only base/ and platform/ (and files beside it).
- Outside platform/, no program file includes an operating-system header, so a port to another
  system replaces platform/ alone. Tests, benchmarks, fuzz targets and build tools are Linux
  programs and may.

Usage: check_includes.py SOURCE_ROOT. Prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1]).resolve()
SOURCE_DIRS = ["base", "platform", "voice-engine", "narrator", "docread", "apps"]
EXEMPT_PARTS = {"tests", "testing", "fuzz"}
OS_HEADER = re.compile(
    r"^(unistd|fcntl|dlfcn|pthread|signal|poll|spawn|dirent|termios|netdb|pwd|grp|semaphore|"
    r"syslog|sched|glob|wordexp|ifaddrs|poll|windows|winsock2|ws2tcpip|io|direct|process)\.h$"
    r"|^(sys|netinet|arpa|net|linux|asm|X11|gtk|gdk|webkit2|libnotify|libayatana-appindicator)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FIRST_FOLDERS = {"base", "platform", "voice-engine", "narrator", "docread", "apps", "bench", "tools"}


def allowed_project(top: str, included: str) -> bool:
    first = included.split("/", 1)[0]
    if "/" not in included or first not in FIRST_FOLDERS:
        return True  # a file beside the includer, or an outside library's header
    if top == "base":
        return first == "base"
    if top == "platform":
        return first in ("base", "platform")
    return True


def main() -> int:
    problems = []
    for folder in SOURCE_DIRS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".h", ".hpp", ".c", ".cc", ".cpp"):
                continue
            rel = path.relative_to(ROOT)
            top = rel.parts[0]
            exempt = bool(EXEMPT_PARTS.intersection(rel.parts[:-1]))
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, included = m.groups()
                if kind == '"' and not allowed_project(top, included):
                    problems.append(f"{rel}:{number}: {top}/ includes a folder above it: {included}")
                if kind == "<" and top != "platform" and not exempt and OS_HEADER.search(included):
                    problems.append(f"{rel}:{number}: operating-system header outside platform/: "
                                    f"{included}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
