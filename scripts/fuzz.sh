#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz and runs each one for
# SECONDS (60 by default), one after the other, from a copy of its seed
# corpus: the committed corpus under fuzz/corpus/ is never written to.
# Fails when a target finds a crash, a hang, a leak or a broken property;
# the input that did it is left in build/fuzz/runs/<target>/findings/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh --fuzz
scripts/build.sh fuzz

failed=()
# FUZZ_TARGETS names some of them instead.
targets=${FUZZ_TARGETS:-audit_line_fuzz control_message_fuzz frame_reader_fuzz helper_request_fuzz http_request_fuzz
  recording_text_fuzz screen_model_fuzz utf8_output_fuzz}
for target in $targets; do
  run=build/fuzz/runs/$target
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/findings"
  cp fuzz/corpus/$target/* "$run/corpus/"
  echo "== $target, ${seconds}s"
  if build/fuzz/fuzz/$target "$run/corpus" -max_total_time="$seconds" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$run/findings/" >"$run/log" 2>&1; then
    # The last coverage line and the speed, e.g. "cov: 2100 ft: 5200 corp: 300/20Kb".
    grep -E '^#[0-9]+' "$run/log" | tail -n 1
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$run/log"
  else
    tail -n 40 "$run/log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found a problem in: ${failed[*]} (inputs in build/fuzz/runs/*/findings/)"
  exit 1
fi
