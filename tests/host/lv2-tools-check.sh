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
# It needs nothing from a host (lv2apply gives nothing), and can use these.
! grep -q 'Required Features' <<< "$info" || fail "lv2info lists required features"
for feature in http://lv2plug.in/ns/ext/urid#map http://lv2plug.in/ns/ext/options#options; do
    expect "^\s+(Optional Features:)?\s+$feature$"
done
expect '^\s+Presets:'
expect '^\s+Default$'
! grep -q 'Author Email' <<< "$info" || fail "lv2info shows an author e-mail, and none was given"

# Two audio inputs and two outputs (left and right), the latency report, the
# two optional host controls and a control port for each setting; nothing
# else, so that hosts which handle only audio and control ports can run it.
for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2 latency freeWheeling enabled lm_input lm_ceiling lm_release lm_color; do
    expect "^\s+Symbol:\s+$symbol$"
done
! grep -qE 'AtomPort|CVPort' <<< "$info" || fail "lv2info lists a port that is neither audio nor control"

echo "lv2ls and lv2info: OK"
