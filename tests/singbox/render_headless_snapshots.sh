#!/usr/bin/env bash
# Run by hand: what `ravu2-headless render` prints for each template, connection
# mode and LAN sharing switch, with and without --port, one file each in OUT.
# The control-API secret (new in every process) is written as <secret>.
#   tests/singbox/render_headless_snapshots.sh BUILD_DIR OUT [HOME]
# Two runs with the same HOME (default /tmp/ravu2-headless-snapshots-home) compare with `diff -r`.
set -euo pipefail
build="$1"
out="$2"
home="${3:-/tmp/ravu2-headless-snapshots-home}"
# The program that stores the state; another build's may be named to render with an older core.
seeder="${RENDER_SNAPSHOTS:-$build/tests/singbox/render_snapshots}"
rm -rf "$out"
mkdir -p "$out"
env_for_home=(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
              XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state")
for region in mainland-china russia iran other; do
  for mode in system-proxy tun; do
    for lan in 0 1; do
      rm -rf "$home"
      mkdir -p "$home"
      "$seeder" --seed "$home" "$region" "$mode" "$lan" >/dev/null 2>&1
      for port in "" 31337; do
        name="$region-$mode-lan$lan${port:+-port}"
        args=(render)
        [ -n "$port" ] && args+=(--port "$port")
        rc=0
        env -i PATH="$PATH" "${env_for_home[@]}" "$build/ravu2-headless" "${args[@]}" >"$out/$name.txt" 2>/dev/null || rc=$?
        echo "exit $rc" >>"$out/$name.txt"
        sed -i -E 's/("secret": )"[^"]*"/\1"<secret>"/' "$out/$name.txt"
      done
    done
  done
done
echo "$(ls "$out" | wc -l) headless renders written to $out"
