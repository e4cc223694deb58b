#!/usr/bin/env python3
"""Checks that every path of the source tree that CONTRIBUTING.md and README.md name is there.

A name is a word made of path characters that holds a "/" or ends in a source file's suffix
(`speaking/reading.cpp`, `platform/`, `x11_hotkeys.cpp`), in backticks or in the running text.
`{a,b}` stands for each of its choices, which must all be there; a word of one or two capitals
alone (`state/ui_texts_XX.cpp`, `apps/studio/src/X`) stands for any name, and something must
match it.

CONTRIBUTING.md names files from the root, from apps/studio/src (whose folders it names by
themselves), or from a folder named elsewhere in the same section: `system/` in the row of
`platform/`, `mp4.cpp` beside `audio_files/encoder.cpp`. README.md also names the program's
data folder and the build folder; of its names only those that start with a folder or file that
git tracks at the root are the tree's, and they are read from the root.

Usage: check_doc_paths.py SOURCE_ROOT. Prints each name that is not there, with its file and
line, and exits 1 when there is one.

Names are read against the paths git tracks, so the check gives the same answer on a fresh clone
as after scripts/setup and a build; a name under a git-ignored path (third_party/) names what
those make and is taken as it is.
"""
import fnmatch
import itertools
import os
import re
import subprocess
import sys

STUDIO_SOURCES = "apps/studio/src"
SUFFIXES = ("cpp", "h", "hpp", "c", "py", "js", "sh", "md", "txt", "cmake", "css", "html", "supp")
WORD = re.compile(r"(?<![\w.{},/~$-])[\w.{},/-]+")
NAMED_FILE = re.compile(r"\.(?:%s)$" % "|".join(SUFFIXES))
PLACEHOLDER = re.compile(r"(?<![A-Za-z0-9])[A-Z]{1,2}(?![A-Za-z0-9])")
BRACES = re.compile(r"\{([^{}]*)\}")


def names(text: str):
    """(line, section, name) for each name of `text`; a section is the text under one heading."""
    section = 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("#"):
            section += 1
            continue
        for found in WORD.finditer(line):
            word = found.group(0).rstrip(".,")
            if not re.search(r"[A-Za-z0-9]", word) or NAMED_FILE.fullmatch(word):
                continue  # "/" or a suffix alone (".cpp") names nothing
            if "/" in word or NAMED_FILE.search(word):
                yield number, section, word


def choices(name: str) -> list[str]:
    """The names `name` stands for: every expansion of its braces."""
    parts = BRACES.split(name)  # text, choices, text, choices, ...
    options = [[p] if i % 2 == 0 else p.split(",") for i, p in enumerate(parts)]
    return ["".join(pick) for pick in itertools.product(*options)]


class Tree:
    """The paths git tracks under `root`, and the folders that hold them: names are read against
    these, so files that the build or scripts/setup make (the git-ignored third_party/) neither
    count nor are missed. A name under a git-ignored path names what is made there and is taken
    as it is."""

    def __init__(self, root: str):
        self.root = root
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                                capture_output=True, text=True).stdout.split("\0")
        self.files = {os.path.join(root, p) for p in listed if p}
        self.folders = {root}
        for path in self.files:
            folder = os.path.dirname(path)
            while folder not in self.folders:
                self.folders.add(folder)
                folder = os.path.dirname(folder)

    def ignored(self, path: str) -> bool:
        rel = os.path.relpath(path, self.root)
        if rel.startswith(".."):
            return False
        return subprocess.run(["git", "-C", self.root, "check-ignore", "-q", "--no-index", rel],
                              check=False).returncode == 0

    def found_in(self, base: str, name: str) -> str | None:
        """The path under `base` that `name` names, or None when there is none."""
        path = os.path.normpath(os.path.join(base, name.rstrip("/")))
        if PLACEHOLDER.search(name):
            pattern = PLACEHOLDER.sub("*", path)
            matches = sorted(p for p in self.files | self.folders if fnmatch.fnmatchcase(p, pattern)
                             and p.count("/") == pattern.count("/"))
            return matches[0] if matches else None
        if path in self.folders or (not name.endswith("/") and path in self.files):
            return path
        return path if self.ignored(path) else None

    def folder_of(self, path: str) -> str:
        return path if path in self.folders else os.path.dirname(path)


def missing_names(tree: Tree, doc: str, bases: list[str], rooted: set[str] | None) -> list[str]:
    """The names of `doc` that are not in the tree, as 'doc:line: name'. With `rooted`, only the
    names whose first part is one of it are the tree's, and they are read from the root alone."""
    root = tree.root
    with open(os.path.join(root, doc), encoding="utf-8") as f:
        listed = list(names(f.read()))
    bases = [os.path.join(root, b) for b in bases]
    if rooted is not None:
        listed = [n for n in listed if n[2].split("/", 1)[0] in rooted]
        bases = [root]
    # Names are read against the fixed bases first; the folders of those found in a section
    # then serve its other names, and so on while that finds more.
    pending = [(line, section, name, choice) for line, section, name in listed
               for choice in choices(name)]
    folders: dict[int, list[str]] = {}
    while True:
        left = []
        for line, section, name, choice in pending:
            where = next((p for b in bases + folders.get(section, [])
                          if (p := tree.found_in(b, choice))), None)
            if where is None:
                left.append((line, section, name, choice))
            elif rooted is None:
                folder = tree.folder_of(where)
                if folder not in folders.setdefault(section, []) and folder not in bases:
                    folders[section].append(folder)
        if len(left) == len(pending):
            break
        pending = left
    return [f"{doc}:{line}: {name} is not in the tree" + (f" ({choice})" if choice != name else "")
            for line, _, name, choice in pending]


def main() -> int:
    tree = Tree(os.path.abspath(sys.argv[1]))
    tracked_tops = {os.path.relpath(p, tree.root).split("/", 1)[0] for p in tree.files}
    missing = missing_names(tree, "CONTRIBUTING.md", [".", STUDIO_SOURCES], None)
    missing += missing_names(tree, "README.md", ["."], tracked_tops)
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
