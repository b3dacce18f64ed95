#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root, as a user's apt
# would, and checks it there: ktr-render runs from PATH, lilv lists the LV2
# plug-in, the project's VST3 host (bench/lean-host) loads the VST3 bundle
# from /usr/lib/vst3 and opens its window, a newer version installs over it,
# and removing the package takes both bundles away.
#
#   scripts/package-test.sh [PACKAGE.deb]   (default: the newest in dist/)
#
# Needs root and Debian's archive (the mirror that this machine's apt uses);
# the first run downloads the root with debootstrap (a few minutes) and keeps
# a pristine copy in build-chroot/ for later runs. Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=bookworm
work=$PWD/build-chroot
base=$work/$suite-base
root=$work/root
display=:87

step() { echo "== $*"; }
fail() { echo "package-test: $*" >&2; exit 1; }

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive DISPLAY=$display \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

mirror() {
    local uri
    uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2> /dev/null | awk -v s=$suite '$2 == s { print $1; exit }')
    echo "${KTR_DEBIAN_MIRROR:-${uri:-http://deb.debian.org/debian/}}"
}

prepare() {
    [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"
    scripts/setup.sh --package-test

    deb=${1:-$(ls dist/ktr-limiter_*.deb 2> /dev/null | sort -V | tail -n 1)}
    [ -f "$deb" ] || fail "no package: run scripts/package.sh first, or name one"

    # The VST3 host, from the test build (it is built with the benchmarks).
    step "the project's VST3 host (build/)"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKTR_ENABLE_LTO=OFF > /dev/null
    cmake --build build --target ktr_lean_host -j "$(nproc)" > /dev/null
    lean_host=build/bench/lean-host/ktr_lean_host
}

make_root() {
    if [ ! -f "$base/.complete" ]; then
        step "debootstrap $suite from $(mirror)"
        rm -rf "$base"
        mkdir -p "$work"
        debootstrap --variant=minbase "$suite" "$base" "$(mirror)" > "$work/debootstrap.log" 2>&1 \
            || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed (log: $work/debootstrap.log)"; }
        touch "$base/.complete"
    fi

    step "a fresh copy of the $suite root"
    cleanup
    rm -rf "$root"
    cp -a "$base" "$root"
    rm -f "$root/.complete"
    mount -t proc proc "$root/proc"
    mounted=yes
}

xvfb_pid=
mounted=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null || true
    xvfb_pid=
    [ -n "$mounted" ] && umount "$root/proc" || true
    mounted=
}
trap cleanup EXIT

install_package() {
    step "apt install ./$(basename "$deb")"
    cp "$deb" "$root/tmp/"
    in_root apt-get update -qq
    in_root apt-get install -y -qq "/tmp/$(basename "$deb")" > "$work/install.log" 2>&1 \
        || { tail -n 20 "$work/install.log"; fail "apt could not install the package"; }
    in_root dpkg-query -W -f '   ${Package} ${Version}, depends on: ${Depends}\n' ktr-limiter
}

check_render() {
    step "ktr-render from PATH"
    in_root sh -c 'command -v ktr-render && ktr-render --version && ktr-render --list-presets | head -n 3' | sed 's/^/   /'
    in_root test -f /usr/share/man/man1/ktr-render.1.gz || fail "no manual page"
    in_root bash -c '. /usr/share/bash-completion/completions/ktr-render && complete -p ktr-render' | sed 's/^/   /'
}

lv2_listed() { in_root lv2ls | grep -qx "$uri"; }

check_lv2() {
    step "lilv lists the LV2 plug-in"
    in_root apt-get install -y -qq --no-install-recommends lilv-utils > /dev/null 2>&1 || fail "cannot install lilv-utils"
    # The plug-in's URI, as the installed bundle's manifest gives it.
    uri=$(in_root cat "/usr/lib/lv2/KTR Limiter.lv2/manifest.ttl" | awk '/^</ { gsub (/[<>]/, ""); print; exit }')
    lv2_listed || fail "lv2ls does not list $uri"
    in_root lv2info "$uri" | grep -E '^(	Name:|	Class:|	Bundle:|	Binary:)' | sed 's/^/   /'
}

check_vst3() {
    step "the VST3 host loads /usr/lib/vst3/KTR Limiter.vst3"
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    sleep 2
    install -m 755 "$lean_host" "$root/usr/local/bin/ktr_lean_host"
    in_root ktr_lean_host --seconds 1 --rounds 1 "/usr/lib/vst3/KTR Limiter.vst3" > "$work/host.log" 2>&1 \
        || { cat "$work/host.log"; fail "the VST3 host could not run the installed plug-in"; }
    sed 's/^/   /' "$work/host.log" | tail -n 8
    kill "$xvfb_pid" && wait "$xvfb_pid" 2> /dev/null || true
    xvfb_pid=
}

# An upgrade: the same files as a later version, installed over this one.
check_upgrade() {
    step "a newer version installs over it"
    local unpacked=$work/upgrade newer
    rm -rf "$unpacked"
    dpkg-deb -R "$deb" "$unpacked"
    sed -i 's/^Version: .*/&+upgrade1/' "$unpacked/DEBIAN/control"
    newer=$work/upgrade1.deb
    dpkg-deb --root-owner-group --build "$unpacked" "$newer" > /dev/null
    cp "$newer" "$root/tmp/"
    in_root apt-get install -y -qq "/tmp/$(basename "$newer")" > "$work/upgrade.log" 2>&1 \
        || { tail -n 20 "$work/upgrade.log"; fail "apt could not upgrade the package"; }
    in_root dpkg-query -W -f '   now ${Package} ${Version}\n' ktr-limiter
    in_root test -f "/usr/lib/vst3/KTR Limiter.vst3/Contents/x86_64-linux/KTR Limiter.so" || fail "the upgrade lost the VST3"
    lv2_listed || fail "the upgrade lost the LV2"
}

check_remove() {
    step "apt remove"
    in_root apt-get remove -y -qq ktr-limiter > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt remove failed"; }
    local left=0
    for path in "/usr/lib/vst3/KTR Limiter.vst3" "/usr/lib/lv2/KTR Limiter.lv2" /usr/bin/ktr-render \
                /usr/share/man/man1/ktr-render.1.gz /usr/share/bash-completion/completions/ktr-render; do
        if in_root test -e "$path"; then
            echo "   still there: $path"
            left=1
        fi
    done
    ! lv2_listed || fail "lv2ls still lists $uri"
    [ $left -eq 0 ] || fail "files left after removal"
    echo "   both bundles, ktr-render, its manual page and completion are gone"
}

prepare "$@"
make_root
install_package
check_render
check_lv2
check_vst3
check_upgrade
check_remove
cleanup
rm -rf "$root" "$work/upgrade" "$work/upgrade1.deb"
echo "package-test: $(basename "$deb") installed, ran, upgraded and removed cleanly in a fresh Debian $suite root"
