#!/usr/bin/env python3
"""Checks the direction of includes across the tree.

- The top folders stand in floors (TOP_FLOORS, bottom first): base/, platform/, voice-engine/,
  then narrator/ and docread/ side by side (neither includes the other), then apps/. A file
  includes files of its own folder and of the floors below it (and files beside it).
- Outside platform/, no program file includes an operating-system header, so a port to another
  system replaces platform/ alone. Tests, benchmarks, fuzz targets and build tools are Linux
  programs and may.
- The folders of apps/studio/src stand in floors (STUDIO_FLOORS, bottom first): a file includes
  files of its own folder and of the floors below it. Folders on one floor include one another only
  in the order that floor lists them. Test support (tests/, testing/) may include any of them; a
  fuzz target (fuzz/) stands on its folder's floor, so one that reads the records of two floors
  stands in the higher one.

Usage: check_includes.py SOURCE_ROOT. Prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

SOURCE_DIRS = ["base", "platform", "voice-engine", "narrator", "docread", "apps"]
EXEMPT_PARTS = {"tests", "testing", "fuzz"}  # from the operating-system header rule
TEST_SUPPORT = {"tests", "testing"}  # from the floors of apps/studio/src too
OS_HEADER = re.compile(
    r"^(unistd|fcntl|dlfcn|pthread|signal|poll|spawn|dirent|termios|netdb|pwd|grp|semaphore|"
    r"syslog|sched|glob|wordexp|ifaddrs|poll|windows|winsock2|ws2tcpip|io|direct|process)\.h$"
    r"|^(sys|netinet|arpa|net|linux|asm|X11|gtk|gdk|webkit2|libnotify|libayatana-appindicator)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FIRST_FOLDERS = {"base", "platform", "voice-engine", "narrator", "docread", "apps", "bench", "tools"}
TOP_FLOORS = [
    ["base"],                 # errors, JSON, UTF, ids, channels, workers
    ["platform"],             # the system facilities behind interfaces of our own
    ["voice-engine"],         # text, numbers, audio, stretch, watermark, the speech engine binding
    ["narrator", "docread"],  # the player and the document reader, apart from each other
    ["apps"],                 # the programs
]
TOP_FLOOR = {folder: floor for floor, folders in enumerate(TOP_FLOORS) for folder in folders}
STUDIO = "apps/studio/src/"
STUDIO_FLOORS = [
    ["stores"],      # the files the program keeps: settings, history, library, voices, models
    ["state"],       # AppState, events and payload records, notices, the translator
    ["speaking"],    # engine start, voice resolution, speech pieces, scripts, reading, synthesis
    ["audio_files", "documents", "updates", "voices", "agents"],  # the subsystems, in this order
    ["desktop", "commands"],  # commands may include desktop, never the reverse
    ["program"],     # setup, the context, the front end: the one place that knows every folder
    ["."],           # main.cpp
]
STUDIO_RANK = {folder: (floor, place) for floor, folders in enumerate(STUDIO_FLOORS)
               for place, folder in enumerate(folders)}
STUDIO_APART = {"bin"}  # the console companion, which includes nothing of the rest


def studio_folder(rel: str) -> str:
    """The first folder below apps/studio/src of a path there, "." for a file at its top."""
    inner = rel[len(STUDIO):]
    return inner.split("/", 1)[0] if "/" in inner else "."


def allowed_studio(rel: str, included: str) -> str | None:
    """Why a file of apps/studio/src may not include `included`; None when it may."""
    if not rel.startswith(STUDIO) or not included.startswith(STUDIO):
        return None
    mine, theirs = studio_folder(rel), studio_folder(included)
    if mine == theirs or mine in STUDIO_APART:
        return None
    if theirs in ("tests", "testing"):
        return f"{mine}/ includes test support: {included}"
    if mine not in STUDIO_RANK or theirs not in STUDIO_RANK:
        folder = mine if mine not in STUDIO_RANK else theirs
        return f"{folder}/ has no floor in STUDIO_FLOORS: {included}"
    if STUDIO_RANK[theirs] > STUDIO_RANK[mine]:
        return f"{mine}/ includes {theirs}/, which stands above it: {included}"
    return None


def allowed_top(mine: str, theirs: str) -> bool:
    """Whether top folder `mine` may use top folder `theirs`: its own, or one on a lower floor."""
    return mine == theirs or TOP_FLOOR[theirs] < TOP_FLOOR[mine]


def allowed_project(top: str, included: str) -> bool:
    first = included.split("/", 1)[0]
    if "/" not in included or first not in FIRST_FOLDERS:
        return True  # a file beside the includer, or an outside library's header
    if first not in TOP_FLOOR:
        return False  # bench/ and tools/ are used by nothing of the program
    return allowed_top(top, first)


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    problems = []
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".hpp", ".c", ".cc", ".cpp"):
                continue
            rel = path.relative_to(root)
            top = rel.parts[0]
            exempt = bool(EXEMPT_PARTS.intersection(rel.parts[:-1]))
            test_support = bool(TEST_SUPPORT.intersection(rel.parts[:-1]))
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, included = m.groups()
                if kind == '"' and not allowed_project(top, included):
                    problems.append(f"{rel}:{number}: {top}/ includes a folder above or beside "
                                    f"it: {included}")
                if kind == '"' and not test_support:
                    if why := allowed_studio(rel.as_posix(), included):
                        problems.append(f"{rel}:{number}: {why}")
                if kind == "<" and top != "platform" and not exempt and OS_HEADER.search(included):
                    problems.append(f"{rel}:{number}: operating-system header outside platform/: "
                                    f"{included}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
