#!/usr/bin/env python3
"""Checks the names and the link direction of the build's targets.

Reads the code model that CMake's file API writes into the configured build folder (the query is
written at configure time by tools/CMakeLists.txt) and holds each target to two rules:

- A library in folder F is named <f> or <f>_<part>, where <f> is F with "/" and "-" as "_" and
  apps/studio/src/X as studio_X. Libraries in a tests/ or testing/ folder of F count as F's.
- A program library links only downwards, in the order check_includes.py gives the includes:
  TOP_FLOORS across the tree, STUDIO_FLOORS inside apps/studio/src (a folder on one floor only those
  before it in the floor's list; bin/ nothing of the rest), and test support (fakes, fixtures,
  testing/) never. Tests, benchmarks, build tools and fuzz targets may link anything.

Usage: check_links.py SOURCE_ROOT BUILD_DIR [CMAKE]. When the build folder holds no reply yet (the
query is written during the first configure, after CMake has looked for queries), configures it
once more with CMAKE so that CMake answers. Prints each offence and exits 1 when there is one.
"""
import json
import pathlib
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_includes import STUDIO, STUDIO_APART, STUDIO_RANK, TOP_FLOOR  # noqa: E402

CLIENT = "client-quenlo"
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY"}
SUPPORT_PARTS = {"tests", "testing"}                # test support inside a folder
EXEMPT_PARTS = SUPPORT_PARTS | {"fuzz"}             # test programs and fuzz targets
EXEMPT_TOPS = {"bench", "tools"}                    # benchmarks and build tools
SUPPORT_SUFFIXES = ("_fake", "_testing", "_fixtures")
STUDIO_PROGRAM_FOLDER = "apps/studio"


def reply_index(build: pathlib.Path) -> pathlib.Path | None:
    indexes = sorted((build / ".cmake/api/v1/reply").glob("index-*.json"))
    return indexes[-1] if indexes else None


def load_targets(build: pathlib.Path, index_file: pathlib.Path) -> list[dict]:
    reply = index_file.parent
    index = json.loads(index_file.read_text())
    answer = index.get("reply", {}).get(CLIENT, {}).get("codemodel-v2")
    if not answer or "jsonFile" not in answer:
        raise SystemExit(f"{index_file}: no code model for {CLIENT}")
    model = json.loads((reply / answer["jsonFile"]).read_text())
    return [json.loads((reply / t["jsonFile"]).read_text())
            for t in model["configurations"][0]["targets"]]


def folder_prefix(folder: str) -> str:
    """The name prefix of the targets of `folder` (relative to the source root, "/"-separated)."""
    parts = folder.split("/")
    while parts and parts[-1] in SUPPORT_PARTS:
        parts.pop()
    folder = "/".join(parts)
    if (folder + "/").startswith(STUDIO):
        folder = "studio/" + folder[len(STUDIO):]
    return folder.strip("/").replace("/", "_").replace("-", "_")


def target_folder(target: dict) -> str:
    """The folder a target's code belongs to. The program's executable is defined in apps/studio,
    beside src/, and stands at the top of apps/studio/src with its main.cpp."""
    folder = target["paths"]["source"]
    return STUDIO.rstrip("/") if folder == STUDIO_PROGRAM_FOLDER else folder


def source_paths(target: dict) -> list[str]:
    return [s["path"] for s in target.get("sources", []) if not s.get("isGenerated")]


def in_parts(path: str, parts: set[str]) -> bool:
    return bool(parts.intersection(path.split("/")[:-1]))


def is_exempt(target: dict) -> bool:
    """Tests, benchmarks, build tools and fuzz targets: they may link anything."""
    folder = target_folder(target)
    if folder.split("/")[0] in EXEMPT_TOPS or in_parts(folder + "/", EXEMPT_PARTS):
        return True
    if target["type"] != "EXECUTABLE" and target["type"] not in LIBRARY_TYPES:
        return True
    sources = source_paths(target)
    return target["type"] == "EXECUTABLE" and any(in_parts(p, EXEMPT_PARTS) for p in sources)


def is_support(target: dict) -> bool:
    """Test support: fakes, test devices and fixtures, and libraries built from tests/ alone."""
    if target["name"].endswith(SUPPORT_SUFFIXES):
        return True
    sources = source_paths(target)
    return bool(sources) and all(in_parts(p, SUPPORT_PARTS) for p in sources)


def studio_place(folder: str) -> str:
    inner = (folder + "/")[len(STUDIO):]
    return inner.split("/", 1)[0] if inner else "."


def link_problem(mine: str, theirs: str) -> str | None:
    """Why a program library of folder `mine` may not link one of folder `theirs`."""
    my_top, their_top = mine.split("/")[0], theirs.split("/")[0]
    if my_top not in TOP_FLOOR or their_top not in TOP_FLOOR:
        return f"{my_top if my_top not in TOP_FLOOR else their_top}/ has no floor in TOP_FLOORS"
    if my_top != their_top:
        if TOP_FLOOR[their_top] < TOP_FLOOR[my_top]:
            return None
        return f"{my_top}/ links {their_top}/, which stands above or beside it"
    in_studio = (mine + "/").startswith(STUDIO), (theirs + "/").startswith(STUDIO)
    if not any(in_studio):
        return None
    if not all(in_studio):
        return f"{mine}/ and {theirs}/ are not both in {STUDIO}"
    a, b = studio_place(mine), studio_place(theirs)
    if a == b:
        return None
    if a in STUDIO_APART or b in STUDIO_APART:
        return f"{a}/ stands apart from {b}/"
    if a not in STUDIO_RANK or b not in STUDIO_RANK:
        return f"{a if a not in STUDIO_RANK else b}/ has no floor in STUDIO_FLOORS"
    if STUDIO_RANK[b] > STUDIO_RANK[a]:
        return f"{a}/ links {b}/, which stands above it"
    return None


def direct_links(target: dict, by_id: dict[str, dict]) -> list[dict]:
    """The libraries `target` links itself. CMake lists every library a target's link reaches;
    one reached through another listed library is that library's link, not this one's."""
    graph = target.get("backtraceGraph", {"nodes": [], "commands": []})
    linked = []
    for dep in target.get("dependencies", []):
        other = by_id.get(dep["id"])
        if other is None or other["type"] not in LIBRARY_TYPES:
            continue
        command = graph["nodes"][dep["backtrace"]].get("command") if "backtrace" in dep else None
        if command is not None and graph["commands"][command] == "add_dependencies":
            continue  # a build order, not a link
        linked.append(other)
    reached = {d["id"] for lib in linked for d in lib.get("dependencies", [])}
    return [lib for lib in linked if lib["id"] not in reached]


def check(targets: list[dict]) -> list[str]:
    by_id = {t["id"]: t for t in targets}
    problems = []
    for t in sorted(targets, key=lambda t: (target_folder(t), t["name"])):
        folder = target_folder(t)
        if t["type"] in LIBRARY_TYPES:
            prefix = folder_prefix(folder)
            if t["name"] != prefix and not t["name"].startswith(prefix + "_"):
                problems.append(f"{folder}: library {t['name']} is not named {prefix} or "
                                f"{prefix}_<part>")
        if is_exempt(t) or is_support(t):
            continue
        for lib in direct_links(t, by_id):
            theirs = target_folder(lib)
            if is_support(lib):
                why = f"links test support {lib['name']}"
            else:
                why = link_problem(folder, theirs)
            if why:
                problems.append(f"{folder}: {t['name']} links {lib['name']} ({theirs}): {why}")
    return problems


# The rules on cases whose answer is known, checked before the build's graph: (folder of the
# library, folder it links, allowed) and (folder, name prefix).
LINK_CASES = [
    ("voice-engine", "platform/system", True),
    ("platform/ocr", "voice-engine", False),
    ("narrator", "docread", False),
    ("docread", "narrator", False),
    ("apps/studio/src/state", "apps/studio/src/stores", True),
    ("apps/studio/src/state", "apps/studio/src/speaking", False),
    ("apps/studio/src/agents", "apps/studio/src/audio_files", True),
    ("apps/studio/src/audio_files", "apps/studio/src/agents", False),
    ("apps/studio/src/commands", "apps/studio/src/desktop", True),
    ("apps/studio/src/desktop", "apps/studio/src/commands", False),
    ("apps/studio/src/commands", "apps/studio/src/program", False),
    ("apps/studio/src", "apps/studio/src/program", True),
    ("apps/studio/src/bin/quenlo-say", "apps/studio/src/stores", False),
    ("apps/studio/src/bin/quenlo-say", "platform/system", True),
]
PREFIX_CASES = [
    ("base", "base"),
    ("voice-engine", "voice_engine"),
    ("platform/system", "platform_system"),
    ("apps/studio/src/audio_files", "studio_audio_files"),
    ("apps/studio/src/bin/quenlo-say/tests", "studio_bin_quenlo_say"),
    ("docread/tests", "docread"),
]


def rule_problems() -> list[str]:
    problems = []
    for mine, theirs, allowed in LINK_CASES:
        if (link_problem(mine, theirs) is None) != allowed:
            problems.append(f"rule: {mine}/ linking {theirs}/ should be "
                            f"{'allowed' if allowed else 'refused'}")
    for folder, prefix in PREFIX_CASES:
        if folder_prefix(folder) != prefix:
            problems.append(f"rule: {folder}/ gives {folder_prefix(folder)}, not {prefix}")
    return problems


def main() -> int:
    if problems := rule_problems():
        print("\n".join(problems))
        return 1
    build = pathlib.Path(sys.argv[2]).resolve()
    index = reply_index(build)
    if index is None and len(sys.argv) > 3:
        print(f"{build}: no code model yet; configuring once more so CMake answers the query")
        subprocess.run([sys.argv[3], str(build)], check=True, stdout=subprocess.DEVNULL)
        index = reply_index(build)
    if index is None:
        print(f"{build}: no code model: configure the build folder again")
        return 1
    problems = check(load_targets(build, index))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
