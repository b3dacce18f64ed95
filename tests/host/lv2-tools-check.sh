#!/usr/bin/env bash
# Checks the built LV2 bundle with Debian's LV2 tools (lilv-utils), which read
# it as LV2 hosts built on lilv do: it must load without a complaint, be
# listed, and be described with its class, maker, latency port and ports.
# Usage: lv2-tools-check.sh BUNDLE_DIR URI
set -euo pipefail
bundle=$1
uri=$2

# Only this bundle, plus the system's LV2 specifications, which name the
# plug-in classes; never an installed copy in ~/.lv2.
export LV2_PATH="$(dirname "$bundle"):/usr/lib/lv2"

fail() { echo "FAIL: $*" >&2; exit 1; }
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

lv2ls 2> "$errors" | grep -qxF "$uri" || fail "lv2ls does not list $uri"
[ ! -s "$errors" ] || fail "lv2ls complains: $(cat "$errors")"
lv2ls -n 2> /dev/null | grep -qxF "KTR Limiter" || fail "lv2ls -n does not name KTR Limiter"

info=$(lv2info "$uri" 2> "$errors") || fail "lv2info failed: $(cat "$errors")"
[ ! -s "$errors" ] || fail "lv2info complains: $(cat "$errors")"
echo "$info"

expect() { grep -qE "$1" <<< "$info" || fail "lv2info lacks /$1/"; }
expect '^\s+Name:\s+KTR Limiter$'
expect '^\s+Class:\s+Limiter Plugin$'
expect '^\s+Author:\s+Kettrow Tone Research$'
expect '^\s+Author Homepage:\s+https?://'
expect '^\s+Has latency:\s+yes, reported by port [0-9]+$'
# lilv lists the required features in no fixed order.
expect '^\s+Required Features:'
for feature in urid#map options#options buf-size#boundedBlockLength; do
    expect "^\s+(Required Features:)?\s+http://lv2plug.in/ns/ext/$feature$"
done
expect '^\s+Presets:'
! grep -q 'Author Email' <<< "$info" || fail "lv2info shows an author e-mail, and none was given"

# Two audio inputs and two outputs (left and right), the event ports that
# carry the parameters, the latency report and the two optional host controls.
for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2 in out latency freeWheeling enabled; do
    expect "^\s+Symbol:\s+$symbol$"
done
ports=$(grep -cE '^\s+Port [0-9]+:$' <<< "$info")
[ "$ports" -eq 9 ] || fail "expected 9 ports, lv2info lists $ports"

echo "lv2ls and lv2info: OK"
