#!/usr/bin/env bash
# Installs everything RAVU2 needs to build, run and test on Debian 12:
# system packages, the page toolchain's npm packages and the sing-box engine.
# Safe to re-run: every step checks what is already there first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=engine.env
source "$here/scripts/engine.env"

say() { printf '[install] %s\n' "$*"; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config ccache mold git ca-certificates curl
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev
  nlohmann-json3-dev libsimdjson-dev libspdlog-dev libcurl4-openssl-dev libssl-dev libzip-dev libasio-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth xclip dbus dbus-x11 dconf-gsettings-backend dconf-cli gsettings-desktop-schemas libglib2.0-bin
  webkit2gtk-driver jq iproute2 libcap2-bin acl sudo procps dnsmasq-base openssl python3 shellcheck
  libbrotli-dev python3-selenium python3-gi xdotool x11-utils openbox imagemagick
  xdg-desktop-portal xdg-desktop-portal-gtk
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji  # Latin/Cyrillic, CJK and flag faces so every language and node flag renders
)
# Node.js and Go may come from elsewhere on the machine; only add Debian's when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
command -v go >/dev/null 2>&1 || packages+=(golang-go)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  say "Debian packages already installed"
fi

# Node tooling for the pages (keeps its cache outside the clone).
if [ -f "$here/ui/package-lock.json" ]; then
  export npm_config_cache="${RAVU2_NPM_CACHE:-/var/cache/ravu2/npm}"
  # node_modules is reinstalled whenever the lock file's content differs from the one it was
  # installed from (file times say nothing after a checkout or a merge).
  lock_sum="$(sha256sum "$here/ui/package-lock.json" | cut -d' ' -f1)"
  stamp="$here/ui/node_modules/.ravu2-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    say "npm ci in ui/"
    (cd "$here/ui" && npm ci --no-audit --no-fund --prefer-offline)
    printf '%s\n' "$lock_sum" > "$stamp"
  else
    say "ui/node_modules is up to date"
  fi
fi

"$here/scripts/build-engine.sh"
