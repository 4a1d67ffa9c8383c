#!/usr/bin/env bash
# Checks the program as it is installed and packaged, from a built build
# folder: cmake --install into a temporary DESTDIR (every file there, nothing
# else), the desktop entry and the AppStream file validated, the Debian
# package built with cpack and checked with lintian, then unpacked with
# dpkg -x and run in place under Xvfb (install_e2e.py).
# Usage: install_check.sh BUILD_DIR. Prints one PASS/FAIL line per check and
# a closing "N passed, M failed" line; exits non-zero on any failure.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/pt_install_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
ok() { echo "PASS $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/  /' <<<"$2"; failed=$((failed + 1)); }

id=io.github.picturetable.PictureTable
expected="usr/bin/picturetable
usr/share/applications/$id.desktop
usr/share/doc/picturetable/copyright
usr/share/icons/hicolor/128x128/apps/$id.png
usr/share/icons/hicolor/16x16/apps/$id.png
usr/share/icons/hicolor/24x24/apps/$id.png
usr/share/icons/hicolor/256x256/apps/$id.png
usr/share/icons/hicolor/32x32/apps/$id.png
usr/share/icons/hicolor/48x48/apps/$id.png
usr/share/icons/hicolor/64x64/apps/$id.png
usr/share/icons/hicolor/scalable/apps/$id.svg
usr/share/man/man1/picturetable.1
usr/share/metainfo/$id.metainfo.xml
usr/share/picturetable/samples/TEST.cpg
usr/share/picturetable/samples/TEST.dbf
usr/share/picturetable/samples/blue.jpg
usr/share/picturetable/samples/green.JPG
usr/share/picturetable/samples/magenta.jpeg
usr/share/picturetable/samples/orange.wmf
usr/share/picturetable/samples/purple.emf
usr/share/picturetable/samples/red.bmp
usr/share/picturetable/samples/yellow.ico"

# 1. cmake --install with DESTDIR.
dest=$tmp/dest
if out=$(DESTDIR=$dest cmake --install "$build" --prefix /usr 2>&1); then
  got=$(cd "$dest" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  want=$(LC_ALL=C sort <<<"$expected")
  if [ "$got" = "$want" ]; then ok "install: every file in place"; else
    bad "install: files differ from the list" "$(diff <(echo "$want") <(echo "$got"))"; fi
  sizes=$(for size in 16 24 32 48 64 128 256; do
    file -b "$dest/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size," ||
      echo "icon ${size}x${size}: $(file -b "$dest/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")"
  done)
  if [ -z "$sizes" ]; then ok "install: icons are PNGs of their folder's size"; else bad "install: icon sizes" "$sizes"; fi
  if [ -x "$dest/usr/bin/picturetable" ]; then ok "install: the program is executable"; else bad "install: the program is not executable"; fi
  if out=$(man -l -Tutf8 "$dest/usr/share/man/man1/picturetable.1" 2>&1 >/dev/null) && [ -z "$out" ]; then
    ok "install: the manual page formats without warnings"; else bad "install: manual page" "$out"; fi
else
  bad "install: cmake --install failed" "$out"
fi

# 2. The desktop entry and the AppStream metadata.
if out=$(desktop-file-validate "$dest/usr/share/applications/$id.desktop" 2>&1) && [ -z "$out" ]; then
  ok "desktop-file-validate"; else bad "desktop-file-validate" "$out"; fi
if grep -qx "Exec=picturetable %f" "$dest/usr/share/applications/$id.desktop" &&
   grep -q "^MimeType=.*application/x-dbf;" "$dest/usr/share/applications/$id.desktop"; then
  ok "desktop entry: opens a dBASE file"; else bad "desktop entry: Exec or MimeType"; fi
if out=$(appstreamcli validate --no-net "$dest/usr/share/metainfo/$id.metainfo.xml" 2>&1); then
  ok "appstreamcli validate --no-net"; else bad "appstreamcli validate --no-net" "$out"; fi

# 3. The Debian package.
rm -f "$build"/picturetable_*.deb
if out=$(cd "$build" && cpack -G DEB 2>&1); then
  deb=$(ls "$build"/picturetable_*_*.deb 2>/dev/null | head -1)
else
  deb=""
fi
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)/\1/p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
if [ -n "$deb" ] && [ "$(basename "$deb")" = "picturetable_${version}_${arch}.deb" ]; then
  ok "cpack -G DEB: $(basename "$deb")"
else
  bad "cpack -G DEB" "$out"
fi
if [ -n "$deb" ]; then
  # Errors fail; warnings are shown.
  if out=$(lintian --fail-on error "$deb" 2>&1); then ok "lintian: no error"; else bad "lintian" "$out"; fi
  tags=$(grep -v 'root privileges' <<<"$out")
  [ -n "$tags" ] && sed 's/^/  lintian: /' <<<"$tags"
  depends=$(dpkg-deb -f "$deb" Depends)
  if grep -q "libqt6widgets6 (>=" <<<"$depends" && grep -q "libjpeg62-turbo (>=" <<<"$depends"; then
    ok "package: Depends from dpkg-shlibdeps"; else bad "package: Depends is '$depends'"; fi
  recommends=$(dpkg-deb -f "$deb" Recommends)
  if grep -qw "fonts-liberation2" <<<"$depends" && grep -qw "fonts-arphic-uming" <<<"$recommends"; then
    ok "package: depends on Liberation Sans, recommends a CJK font"
  else bad "package: fonts: Depends '$depends', Recommends '$recommends'"; fi
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | LC_ALL=C sort | tr '\n' ' ')
  if [ "$control" = "control md5sums " ]; then
    ok "package: no maintainer scripts, so removing it leaves nothing"; else bad "package: control files $control"; fi
  listing=$(dpkg-deb -c "$deb")
  if ! grep -vE '^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x) root/root ' <<<"$listing" | grep -q . &&
     ! grep -E ' \./(usr/)?local/| \./(etc|opt|home)/' <<<"$listing" | grep -q .; then
    ok "package: root-owned files under /usr with standard modes"
  else bad "package: ownership, modes or places" "$listing"; fi

  root=$tmp/root
  dpkg -x "$deb" "$root"
  if file -b "$root/usr/bin/picturetable" | grep -q ", stripped"; then ok "package: stripped binary"; else
    bad "package: binary not stripped" "$(file -b "$root/usr/bin/picturetable")"; fi
  # 4. The unpacked copy, run in place.
  if out=$(timeout 900 python3 "$here/install_e2e.py" "$root/usr/bin/picturetable" 2>&1); then
    ok "unpacked package under Xvfb"; else bad "unpacked package under Xvfb"; fi
  sed 's/^/  e2e: /' <<<"$out"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
