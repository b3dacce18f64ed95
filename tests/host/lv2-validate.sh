#!/usr/bin/env bash
# Validates the built LV2 bundle's Turtle against the LV2 schemas with
# lv2_validate (lv2-dev, with sordi's sord_validate), as hosts' authors do.
# lv2_validate exits 0 whatever it finds, so its report is read instead; and
# it splits its arguments at spaces, so the bundle is checked from a copy
# under a path without any.
# Usage: lv2-validate.sh BUNDLE_DIR
set -euo pipefail
bundle=$1

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$bundle"/*.ttl "$copy/"

report=$(cd "$copy" && lv2_validate ./*.ttl 2>&1) || { echo "$report"; echo "FAIL: lv2_validate did not run" >&2; exit 1; }
echo "$report"

grep -qE '^Found 0 errors among [0-9]+ files' <<< "$report" || { echo "FAIL: lv2_validate reports errors" >&2; exit 1; }
! grep -q '^warning:' <<< "$report" || { echo "FAIL: lv2_validate warns" >&2; exit 1; }
echo "lv2_validate: OK"
