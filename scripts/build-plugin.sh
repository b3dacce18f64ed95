#!/usr/bin/env bash
# Main job: set up the machine, build the VST3 in Release and install it where
# Linux hosts look for it; also install the batch renderer ktr-render.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKTR_BUILD_TESTS=OFF -DKTR_BUILD_BENCH=OFF > /dev/null
cmake --build build-release --target KTRLimiter_VST3 ktr-render -j "$(nproc)"

bundle="build-release/KTRLimiter_artefacts/Release/VST3/KTR Limiter.vst3"
dest="$HOME/.vst3"
mkdir -p "$dest"
rm -rf "$dest/KTR Limiter.vst3"
cp -R "$bundle" "$dest/"
echo "Installed: $dest/KTR Limiter.vst3"

bindir="$HOME/.local/bin"
mkdir -p "$bindir"
install -m 755 build-release/render/ktr-render "$bindir/ktr-render"
echo "Installed: $bindir/ktr-render"
case ":$PATH:" in
    *":$bindir:"*) ;;
    *) echo "Note: $bindir is not on PATH" ;;
esac
