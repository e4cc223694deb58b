#!/usr/bin/env bash
# Runs each libFuzzer target of the document reader for 60 s (not part of CI). Needs clang's
# libFuzzer runtime (Debian: libclang-rt-14-dev). Usage: bench/docread_fuzz.sh [seconds] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
[ -f "$build/build.ninja" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLO_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_docx fuzz_doc fuzz_markdown fuzz_book fuzz_html fuzz_epub fuzz_pdf \
  docread_fuzz_seeds -j4
corpus=$build/fuzz-corpus
"$build/docread/fuzz/docread_fuzz_seeds" "$corpus"
status=0
for target in docx doc markdown book html epub pdf; do
  echo "== fuzz_$target for ${seconds}s"
  mkdir -p "$build/fuzz-crashes/$target"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/docread/fuzz/fuzz_$target" "$corpus/fuzz_$target" \
      -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build/fuzz-crashes/$target/" -print_final_stats=1 2>"$build/fuzz_$target.log"; then
    echo "fuzz_$target found a failure: see $build/fuzz_$target.log and $build/fuzz-crashes/$target/"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$build/fuzz_$target.log" || true
done
exit $status
