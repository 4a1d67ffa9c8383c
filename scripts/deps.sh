# Installs the Debian packages named in the arguments that are missing.
# Sourced by ./run and ./test; quiet when everything is there.
pt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

PT_BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev libjpeg62-turbo-dev libpq-dev libfontconfig-dev
  libgl-dev fonts-liberation fonts-liberation2 fonts-dejavu-core fonts-arphic-uming)
# A second collation for the sort tests: en_US.UTF-8, generated when missing.
pt_test_locale() {
  locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$' && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo localedef -i en_US -f UTF-8 en_US.UTF-8
}

PT_TEST_PACKAGES=(postgresql postgresql-client googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  xdotool x11-utils x11-apps xclip imagemagick gdal-bin dbview python3-dbfread openbox libjpeg-turbo-progs
  desktop-file-utils appstream lintian dpkg-dev fakeroot file man-db clang-format
  dbus at-spi2-core python3-pyatspi ccache locales libimage-exiftool-perl)

# Not needed by ./test or ./run: only for regenerating the metafile test bed
# and its references (tests/fixtures/pictures/metafiles/uemf/make.sh and
# wine_refs.sh); the generated files are committed. Install them by hand:
#   apt-get install ${PT_FIXTURE_PACKAGES[*]}
# (wine64 puts its loader in /usr/lib/wine/; wine_refs.sh finds it there.)
PT_FIXTURE_PACKAGES=(libuemf-dev inkscape libreoffice-draw wine64 gcc-mingw-w64-x86-64-win32)

# Not needed by ./test or ./run: only for the stall probe (bench/stall_probe.py),
# which pings the window from outside. Install by hand:
#   apt-get install ${PT_BENCH_PACKAGES[*]}
PT_BENCH_PACKAGES=(python3-xlib)
