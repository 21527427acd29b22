#!/usr/bin/env bash
# Prints what each failed test of ctest's last run said: the lines around
# its failures (gtest's "Failure", a sanitizer's report, an abort) and the
# end of its output.
#   failed_test_output.sh <build>/Testing/Temporary [lines per part]
set -uo pipefail
dir="$1"
lines="${2:-40}"
failed="$dir/LastTestsFailed.log"
log="$dir/LastTest.log"
[ -f "$failed" ] && [ -f "$log" ] || exit 0
while IFS= read -r entry; do
  name="${entry#*:}"
  # One test's block runs from its "N/M Test: name" line to its end time.
  block="$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); next }
    inside && index($0, "\"" name "\" end time:") == 1 { inside = 0 }
    inside { print }
  ' "$log")"
  echo "==== $name: its failures ===="
  grep -E -A6 ': Failure$|Sanitizer|runtime error:|terminate called|Assertion|Segmentation|Error:|error:' <<<"$block" | head -n "$lines"
  echo "==== $name: the end of its output ===="
  tail -n "$lines" <<<"$block"
done < "$failed"
