#!/usr/bin/env bash
# Peak memory and wall time of the printing commands against the worst answers that fit
# under the 8 MiB limit of a body: many small rows, many empty objects, many zeros, one
# huge cell of words, one unbroken word, wide characters. Output goes to /dev/null. On a
# loaded machine the CPU time (user + system) says more than the wall time.
#
#   bench/large_answers.sh [ZELVO_BINARY] [COLUMNS...]     (default: build/release/zelvo, 40 80 200)
#
# Needs python3 (answers and a local HTTP server) and /usr/bin/time. Each run is limited to
# TIMEOUT seconds (default 300); a run that hits it or fails shows "failed". CAP (bytes)
# makes the answers smaller, for a quick try of the script itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zelvo=$(realpath "${1:-$root/build/release/zelvo}")
shift || true
widths=("${@:-40 80 200}")
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, os, sys
out = sys.argv[1]
CAP = int(os.environ.get('CAP', 8 * 1024 * 1024 - 4096))
def dump(v): return json.dumps(v, ensure_ascii=False, separators=(',', ':'))
def fill(item):
    s = dump(item)
    return '[' + ','.join([s] * (CAP // (len(s.encode()) + 1))) + ']'
def save(name, bodies):
    d = os.path.join(out, name); os.makedirs(d)
    bodies.setdefault('api_auth_me', '{"credit_balance": 3}')
    for p, b in bodies.items(): open(os.path.join(d, p), 'w', encoding='utf-8').write(b)
LISTS = ['api_leaderboard', 'api_tickets', 'api_forge_conversations', 'api_my-devices', 'api_my-earnings']
SHOWN = {'api_leaderboard': 'score', 'api_tickets': 'status', 'api_forge_conversations': 'scenario',
         'api_my-devices': 'gpu_name', 'api_my-earnings': 'type'}
row = {"id": 7, "username": "bob", "total_earnings": 1.5, "node_count": 2, "online_hours": 4, "score": 9,
       "subject": "s", "status": "open", "created_at": "2024-01-01T10:00", "scenario": "science", "title": "t",
       "last_message": "m", "message_count": 3, "gpu_name": "g", "type": "earning", "amount": 1, "description": "d"}
save('rows', {p: fill(row) for p in LISTS})
empty = {p: fill({}) for p in LISTS}
empty['api_my-devices'] = fill({"id": 1})
save('empty', empty)
# The most rows an answer can hold: a number is two bytes a row.
zeros = {p: '[' + ','.join(['0'] * (CAP // 2 - 1)) + ']' for p in LISTS}
zeros['api_my-devices'], zeros['api_my-earnings'] = empty['api_my-devices'], empty['api_my-earnings']
save('zeros', zeros)
def one(value):
    return {p: dump([dict(id=1, **{SHOWN[p]: value})]) for p in LISTS}
n = CAP - 4096
save('words', one("lorem ipsum " * (n // 12)))
save('word', one("x" * n))
save('wide', one("中文😀" * (n // 10)))
PY

cat > "$work/serve.py" <<'PY'
import http.server, os, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        set_, path = self.path.split('?')[0].strip('/').split('/', 1)
        f = os.path.join(root, set_, path.replace('/', '_'))
        body, status = (open(f, 'rb').read(), 200) if os.path.exists(f) else (b'{"detail":"Not Found"}', 404)
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/serve.py" "$work" > "$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

printf '%-8s %-12s %7s %12s %9s %9s\n' answer command columns "peak_rss_kb" "seconds" "cpu_s"
for set in rows empty zeros words word wide; do
  home="$work/home-$set"
  mkdir -p "$home/.zelvo" && chmod 700 "$home/.zelvo"
  printf '{"server": "http://127.0.0.1:%s/%s", "token": "t"}' "$port" "$set" > "$home/.zelvo/config.json"
  chmod 600 "$home/.zelvo/config.json"
  for cmd in leaderboard tickets "forge list" earnings; do
    for cols in ${widths[*]}; do
      # shellcheck disable=SC2086
      if HOME=$home COLUMNS=$cols timeout "${TIMEOUT:-300}" /usr/bin/time -o "$work/t" -f '%M %e %U %S' \
          "$zelvo" $cmd > /dev/null 2>&1; then
        read -r rss secs user sys < "$work/t"
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')
      else
        rss=$(awk '/^[0-9]/ {print $1}' "$work/t" 2>/dev/null || true); secs=failed; cpu=-
      fi
      printf '%-8s %-12s %7s %12s %9s %9s\n' "$set" "$cmd" "$cols" "${rss:--}" "$secs" "$cpu"
    done
  done
done
