#!/usr/bin/env bash
# Our .docx and .doc text extraction against pandoc (-t plain) and catdoc on the same files of 200
# and 2,000 pages, whole process against whole process (bench/quenlo_text against the tool, in
# interleaved pairs), and how our reading grows from 200 to 2,000 pages (warm, in process, in
# interleaved pairs). Each figure is the median of the pairs' ratios with their quartiles.
# Usage: bench/docread_compare.sh [build folder] [seconds per benchmark]
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
bin=$build/bench/docread_bench
[ -x "$bin" ] || bin=$build/docread_bench
for tool in pandoc catdoc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)" >&2; exit 1; }
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_filter='Processes|Growth' --benchmark_min_time="$seconds" \
  --benchmark_format=json --benchmark_out="$json" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].removesuffix("/real_time"): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def spread(b): return f"{b['ratio']:.2f} ({b['ratio_p25']:.2f}-{b['ratio_p75']:.2f}, {b['iterations']} pairs)"
for fmt, tool in (("Docx", "pandoc -t plain"), ("Doc", "catdoc")):
    for pages in (200, 2000):
        b = runs[f"BM_{fmt}Processes/{pages}"]
        print(f".{fmt.lower():<4} {pages:>4} pages, whole process: ours {b['ours_ms']:.1f} ms, "
              f"{tool} {b['ref_ms']:.1f} ms, ours / {tool} = {spread(b)} "
              f"(text {b['text_bytes']:.0f} vs {b['ref_text_bytes']:.0f} bytes)")
    g = runs[f"BM_{fmt}Growth"]
    print(f".{fmt.lower():<4} growth, in process: 200 pages {g['small_ms']:.2f} ms, 2,000 pages "
          f"{g['large_ms']:.2f} ms, 2,000 / 200 = {spread(g)}, processor time "
          f"{g['cpu_ratio']:.2f}; page faults per call {g['small_faults']:.0f} and {g['faults']:.0f}")
PY
