#!/usr/bin/env bash
# The .deb from this build installs with `apt-get install ./tessarin_*.deb` into
# a fresh Debian 12 root (mmdebstrap, the host's apt sources, the host's package
# cache), where `tessarin --version` answers, the window's X11 class is the
# desktop entry's StartupWMClass, and `tessarin capture` files the selection.
# First lintian finds no error nor warning in it, and the packaged menu entry
# and AppStream metadata validate.
#   install_test.sh BUILD VERSION
set -euo pipefail
build=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "the root is made and entered as root"
for tool in mmdebstrap lintian cpack dpkg-shlibdeps desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
mirror=$(grep -m1 -E '^(URIs:|deb )' "$sources" | grep -oE 'https?://[^ ]+') || skip "no mirror in $sources"
curl -sf -o /dev/null --max-time 15 "${mirror%/}/dists/bookworm/Release" || skip "no network to $mirror"

# One run at a time on this machine.
exec 9>/tmp/tessarin-package-test.lock
flock 9

tmp=$(mktemp -d /tmp/tessarin-package.XXXXXX)
# The root is filled in a mount namespace of its own: the cache bound into it
# goes with the namespace, whatever happens, before the folder is removed.
trap 'rm -rf --one-file-system "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.log")"
deb=$(echo "$tmp"/out/tessarin_"$version"_*.deb)
[ -f "$deb" ] || fail "no package in $tmp/out: $(ls "$tmp/out")"

# Errors and warnings fail; informational tags are listed in docs/decisions.md.
lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian"; fi

# The menu entry and the AppStream metadata as the package installs them.
dpkg-deb -x "$deb" "$tmp/contents"
desktop-file-validate "$tmp/contents/usr/share/applications/io.github.tessarin.Tessarin.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$tmp/contents/usr/share/metainfo/io.github.tessarin.Tessarin.metainfo.xml" ||
  fail "appstreamcli validate"

cp "$here/in_root.sh" "$tmp/in_root.sh"
cp "$deb" "$tmp/"
unshare --mount --propagation private \
  mmdebstrap --mode=root --variant=apt --quiet --dpkgopt=force-unsafe-io --include=xvfb,x11-utils,xclip,curl,iproute2 \
    --skip=essential/unlink --skip=cleanup/apt/cache \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives" && mount --bind /var/cache/apt/archives "$1/var/cache/apt/archives"' \
    --customize-hook="copy-in $deb $tmp/in_root.sh /tmp" \
    --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/$(basename "$deb") >$tmp/apt.log 2>&1 || { cat $tmp/apt.log; exit 1; }" \
    --customize-hook="unshare --net chroot \"\$1\" env -i PATH=/usr/bin:/bin HOME=/root sh /tmp/in_root.sh $version" \
    --customize-hook='umount "$1/var/cache/apt/archives"' \
    bookworm "$tmp/root" "$sources" || fail "the fresh root (above)"
echo PASS
