#!/usr/bin/env bash
# Compares our text recognition with the tesseract program on the same page, and our scanned-PDF
# page with pdftoppm -r 192 -gray + tesseract, as medians of repeated runs; also the refusal of a
# picture that declares 60000 × 60000 pixels. tesseract runs with OMP_DYNAMIC=true, the OpenMP
# policy our recognition uses. Usage: bench/ocr_compare.sh [build folder]
set -euo pipefail
build=${1:-build}
bin=$build/bench/ocr_bench
for tool in tesseract pdftoppm; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)" >&2; exit 1; }
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$json" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def ms(name): return runs[name]["real_time"]
print(f"picture: ours {ms('BM_OcrImageFile'):.0f} ms, tesseract {ms('BM_TesseractProgram'):.0f} ms, "
      f"ours / tesseract = {ms('BM_OcrImageFile') / ms('BM_TesseractProgram'):.2f} "
      f"(same words: {bool(runs['BM_OcrImageFile']['same_words'])})")
print(f"scanned page: ours {ms('BM_OcrPdfPage') / 1000:.2f} s, pdftoppm + tesseract "
      f"{ms('BM_PdftoppmTesseract') / 1000:.2f} s, ratio {ms('BM_OcrPdfPage') / ms('BM_PdftoppmTesseract'):.2f}")
h = runs["BM_RefuseHugePicture"]
print(f"refuse 60000 x 60000: {h['real_time']:.3f} ms, peak_rss_MB {h['peak_rss_MB']:.1f}, "
      f"refused: {bool(h['refused'])}")
PY
