#!/usr/bin/env bash
# Builds the real sing-box from its public Go module at the pinned version,
# cached outside the clone keyed by version and tags. Prints the binary's path.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=engine.env
source "$here/scripts/engine.env"
say() { printf '[engine] %s\n' "$*" >&2; }

key="${SINGBOX_VERSION}-$(printf '%s' "$SINGBOX_TAGS" | sha256sum | cut -c1-12)"
dir="$RAVU2_ENGINE_CACHE/$key"
bin="$dir/sing-box"
if [ -x "$bin" ] && [ -f "$bin.sha256" ] && sha256sum --status -c <(printf '%s  %s\n' "$(cat "$bin.sha256")" "$bin"); then
  say "cached sing-box $SINGBOX_VERSION at $bin"
  printf '%s\n' "$bin"; exit 0
fi

go_ok() { command -v go >/dev/null 2>&1 && go version | awk '{print $3}' | sed 's/^go//' | awk -F. '{exit !($1>1 || ($1==1 && $2>=23))}'; }
GO=go
if ! go_ok; then
  # An older or missing Go: fetch a toolchain through the module proxy.
  say "no Go 1.23+ on PATH; fetching a toolchain through the module proxy"
  tc="$RAVU2_ENGINE_CACHE/toolchain"
  mkdir -p "$tc"
  if [ ! -x "$tc/bin/go" ]; then
    command -v go >/dev/null 2>&1 || { say "a Go command is needed to fetch the toolchain (apt-get install golang-go)"; exit 1; }
    mod=golang.org/toolchain@v0.0.1-go1.24.0.linux-amd64
    root=$(cd "$tc" && GOPATH="$tc/gopath" GOFLAGS= go mod download -json "$mod" | sed -n 's/.*"Dir": "\(.*\)".*/\1/p')
    [ -n "$root" ] || { say "the module proxy did not serve $mod"; exit 1; }
    chmod -R u+w "$root" && chmod +x "$root"/bin/* "$root"/pkg/tool/*/*
    mkdir -p "$tc/bin"; ln -sfn "$root/bin/go" "$tc/bin/go"
  fi
  GO="$tc/bin/go"
fi

say "building sing-box $SINGBOX_VERSION with tags $SINGBOX_TAGS (once per version)"
mkdir -p "$dir"
export GOPATH="$RAVU2_ENGINE_CACHE/gopath" GOFLAGS=-buildvcs=false CGO_ENABLED=0 GOBIN="$dir/.gobin"
"$GO" install -trimpath \
  -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$SINGBOX_VERSION" \
  -tags "$SINGBOX_TAGS" "github.com/sagernet/sing-box/cmd/sing-box@v$SINGBOX_VERSION"
mv -f "$dir/.gobin/sing-box" "$bin.tmp" && mv -f "$bin.tmp" "$bin"
rmdir "$dir/.gobin" 2>/dev/null || true
sha256sum "$bin" | cut -d' ' -f1 > "$bin.sha256"
say "built $bin ($(cat "$bin.sha256"))"
printf '%s\n' "$bin"
