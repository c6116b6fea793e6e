#!/usr/bin/env bash
# Starts the stand-in service in the background on the local build
# configuration's ports (every loopback address it names) with a throw-away
# certificate authority, and prints the demo account. The probed public sites
# are served on RAVU2_DEMO_SITES_PORT (default 18462) under a certificate for
# their names, and STUN on UDP port 18463. Prints the trust file for RAVU2_CA_FILE (the CA and the server
# certificate) on its last line and writes the service's pid to
# <dir>/standin.pid.
#   usage: start-demo.sh [state-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${1:-${TMPDIR:-/tmp}/ravu2-standin}"
mkdir -p "$dir"
# Readable by every account (a client run by another user than the demo's reads trust.pem
# here); the private keys are the demo user's alone.
chmod 755 "$dir"
umask 077

fixture="${RAVU2_STANDIN_FIXTURE:-$here/fixture.json}"
sites_port="${RAVU2_DEMO_SITES_PORT:-18462}"
stun_port="${RAVU2_DEMO_STUN_PORT:-18463}"  # UDP; the fixture's stun.json names it
names="$(python3 -c 'import json,sys; print(",".join("DNS:" + h for h in json.load(open(sys.argv[1])).get("local_hosts", {}).get("sites", {})))' "$fixture")"
san="IP:127.0.0.1,IP:::1,DNS:localhost${names:+,$names}"
if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/server.pem" ] || [ "$(cat "$dir/server.san" 2>/dev/null)" != "$san" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=RAVU2 stand-in CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  printf '%s' "$san" > "$dir/server.san"
fi
chmod 600 "$dir/ca.key" "$dir/server.key"
cat "$dir/ca.pem" "$dir/server.pem" > "$dir/trust.pem"
chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/trust.pem"

if [ -f "$dir/standin.pid" ] && kill -0 "$(cat "$dir/standin.pid")" 2>/dev/null; then
  kill "$(cat "$dir/standin.pid")" 2>/dev/null || true
  sleep 0.5
fi
# RAVU2_STANDIN_FIXTURE: another fixture than the shipped one.
python3 "$here/standin_service.py" --cert "$dir/server.pem" --key "$dir/server.key" --demo \
  --fixture "$fixture" --local-hosts --sites-port "$sites_port" --stun-port "$stun_port" \
  > "$dir/standin.log" 2>&1 &
echo $! > "$dir/standin.pid"
for _ in $(seq 1 100); do
  if grep -q '"ready": true' "$dir/standin.log" 2>/dev/null; then break; fi
  sleep 0.1
done
grep -q '"ready": true' "$dir/standin.log" || { cat "$dir/standin.log" >&2; exit 1; }
grep -E "Demo account|e-mail|password" "$dir/standin.log" >&2
echo "$dir/trust.pem"
