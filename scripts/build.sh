#!/usr/bin/env bash
# Installs what is needed and builds the client with the local configuration
# (pages, core, shells and tests) into ${RAVU2_BUILD_DIR:-build}.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install.sh
engine="$(bash scripts/build-engine.sh)"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ravu2/ccache}"
# Paths relative to the checkout, and the build folder kept out of the key even
# with debug information, so a fresh clone in any folder hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Kept in the cache's own configuration too, so a later `cmake --build` run
# without these variables neither shrinks the cache nor keys it by folder.
ccache --set-config=max_size="$CCACHE_MAXSIZE" --set-config=hash_dir=false >/dev/null 2>&1 || true
build="${RAVU2_BUILD_DIR:-$here/build}"
if [ -d ui ] && [ -f ui/package.json ]; then (cd ui && npm run build --silent); fi
cmake -S . -B "$build" -G Ninja -DRAVU2_BUILD_CONFIG=local -DRAVU2_ENGINE_PATH="$engine"
cmake --build "$build" -j "$(nproc)"
