#!/usr/bin/env bash
# Compares our .docx and .doc text extraction with pandoc (-t plain) and catdoc on the same
# multi-page files, as time ratios. Usage: bench/docread_compare.sh [build folder]
set -euo pipefail
build=${1:-build}
bin=$build/bench/docread_bench
[ -x "$bin" ] || bin=$build/docread_bench
for tool in pandoc catdoc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)" >&2; exit 1; }
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_min_time=1 --benchmark_format=json --benchmark_out="$json" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name): return runs[name]["real_time"]
for fmt, ours, theirs, tool in (("docx", "BM_DocxOurs", "BM_DocxPandoc", "pandoc -t plain"),
                                ("doc", "BM_DocOurs", "BM_DocCatdoc", "catdoc")):
    print(f".{fmt}: ours {ms(ours):.2f} ms, {tool} {ms(theirs):.2f} ms, "
          f"{tool} / ours = {ms(theirs) / ms(ours):.1f}x "
          f"(text {runs[ours]['text_bytes']:.0f} vs {runs[theirs]['text_bytes']:.0f} bytes)")
PY
