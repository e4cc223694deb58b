#!/usr/bin/env bash
# Compares our PDF text extraction with pdftotext and our EPUB reading with pandoc (-t plain) on
# the same 200-page book, as time ratios. Usage: bench/docread_books_compare.sh [build folder]
set -euo pipefail
build=${1:-build}
bin=$build/bench/docread_books_bench
[ -x "$bin" ] || bin=$build/docread_books_bench
for tool in pdftotext pandoc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install poppler-utils pandoc)" >&2; exit 1; }
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_min_time=2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$json" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        runs[b["run_name"].split("/")[0]] = b
def ms(name): return runs[name]["real_time"]
pages = runs["BM_PdfOurs"]["pages"]
print(f"{pages:.0f}-page book, medians of 5 runs")
for fmt, ours, theirs, tool in (("pdf", "BM_PdfOurs", "BM_PdfPdftotext", "pdftotext"),
                                ("epub", "BM_EpubOurs", "BM_EpubPandoc", "pandoc -t plain")):
    print(f".{fmt}: ours {ms(ours):.1f} ms, {tool} {ms(theirs):.1f} ms, "
          f"ours / {tool} = {ms(ours) / ms(theirs):.2f}x "
          f"(text {runs[ours]['text_bytes']:.0f} vs {runs[theirs]['text_bytes']:.0f} bytes)")
print(f"pdf helper alone: {ms('BM_PdfHelper'):.1f} ms")
PY
