#!/usr/bin/env bash
# Time and peak memory of the large-input cases of docread_bench, each case in a process of its
# own, so that the process's peak memory (the max_rss_mb counter) is the case's.
# Usage: bench/docread_memory.sh [build folder] [filter, default: the large-input cases]
set -euo pipefail
build=${1:-build}
filter=${2:-'BM_(MarkdownHeadings|DocxLarge)'}
bin=$build/bench/docread_bench
[ -x "$bin" ] || bin=$build/docread_bench
for name in $("$bin" --benchmark_list_tests --benchmark_filter="$filter"); do
  "$bin" --benchmark_filter="^${name}\$" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep "_median"
done
