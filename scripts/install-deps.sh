#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a quick no-op when
# everything is present. Runs as root (or through sudo when available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-log-dev libboost-thread-dev libboost-program-options-dev
  libboost-serialization-dev libboost-filesystem-dev libboost-regex-dev
  libboost-date-time-dev libboost-random-dev
  libssl-dev openssl ca-certificates libcurl4-openssl-dev libcurlpp-dev libturbojpeg0-dev
  protobuf-compiler libprotobuf-dev libwebsocketpp-dev libsnappy-dev zlib1g-dev
  libinih-dev libb64-dev qtbase5-dev libpam0g-dev libpam-wrapper libpam-modules
  libx11-dev libxtst-dev libxdamage-dev libxext-dev xvfb libxss-dev
  python3 iproute2 libxml2-utils libgcrypt20-dev socat
  python3-cryptography python3-snappy python3-protobuf python3-websockets openssh-server openssh-client
  squid tinyproxy apache2-utils httptunnel
  x11vnc libvncserver-dev xdotool openbox xterm feh
  libnss-wrapper imagemagick wmctrl x11-utils fonts-dejavu-core rsync
  adwaita-icon-theme libqt5svg5
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
