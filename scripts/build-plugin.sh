#!/usr/bin/env bash
# Main job: set up the machine, build the VST3 and the LV2 plug-in in Release
# and install them where Linux hosts look for them; also install the batch
# renderer ktr-render.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build-release.sh

install_bundle() {
    local bundle=$1 dest=$2
    mkdir -p "$dest"
    rm -rf "$dest/$(basename "$bundle")"
    cp -R "$bundle" "$dest/"
    echo "Installed: $dest/$(basename "$bundle")"
}

artefacts=build-release/KTRLimiter_artefacts/Release
install_bundle "$artefacts/VST3/KTR Limiter.vst3" "$HOME/.vst3"
install_bundle "$artefacts/LV2/KTR Limiter.lv2" "$HOME/.lv2"

bindir="$HOME/.local/bin"
mkdir -p "$bindir"
install -m 755 build-release/render/ktr-render "$bindir/ktr-render"
echo "Installed: $bindir/ktr-render"

# man finds pages beside a bin folder on PATH, bash-completion looks in the
# user's data folder.
install -D -m 644 build-release/render/ktr-render.1 "$HOME/.local/share/man/man1/ktr-render.1"
install -D -m 644 build-release/render/ktr-render.bash "$HOME/.local/share/bash-completion/completions/ktr-render"
echo "Installed: its manual page and bash completion under $HOME/.local/share"
case ":$PATH:" in
    *":$bindir:"*) ;;
    *) echo "Note: $bindir is not on PATH" ;;
esac
