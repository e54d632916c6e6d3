#!/usr/bin/env bash
# The main job, end to end on this machine: builds the release configuration,
# starts the loopback stand-in of the platform's operation API with one
# pending run (remove a user from the bundled scheduling-console fixture),
# runs `quenlo-agent run` once headless against it in a throw-away HOME,
# prints the agent's lines and the run's final state, and stops the stand-in.
# Then the data sync: `quenlo-sync run` on two bundled app fixtures (their
# users pages served on loopback) against the web-app stand-in, in a visible
# browser under xvfb-run, printing the cycle's lines and the records it wrote.
# Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${SKIP_INSTALL_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_SANITIZE=OFF \
  -DQUENLO_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release --target quenlo-agent quenlo-platform-stub quenlo-sync quenlo-webapp-stub sync_exporter_plans >/dev/null

work=$(mktemp -d)
stub_pid=""
webapp_pid=""
pages_pid=""
stop() {
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$stub_pid"
  stop "$webapp_pid"
  stop "$pages_pid"
  rm -rf "$work"
}
trap cleanup EXIT

fixtures="$root/tests/fixtures/agent_tool/main_job"
build/release/bin/quenlo-platform-stub --port 0 \
  --runs "$fixtures/runs.json" \
  --static "$root/tests/fixtures/calendly" \
  --record "$work/requests.jsonl" >"$work/stub.out" 2>&1 &
stub_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$work/stub.out" 2>/dev/null && break
  sleep 0.1
done
api_url=$(sed -n 's/^listening on //p' "$work/stub.out" | head -n1)
if [ -z "$api_url" ]; then
  echo "ERROR: the platform stand-in did not start:" >&2
  cat "$work/stub.out" >&2
  exit 1
fi

home="$work/home"
mkdir -p "$home/.quenlo"
chmod 700 "$home" "$home/.quenlo"
sed "s|@CONSOLE_URL@|$api_url/static/users.html?reset=1|" "$fixtures/connections.json.in" \
  >"$home/.quenlo/connections.json"

echo "== platform stand-in: $api_url (pending run: calendly_remove_user dana@example.com)"
echo "== quenlo-agent run"
set +e
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
  QUENLO_API_URL="$api_url" QUENLO_WORKSPACE_ID=demo-workspace QUENLO_API_KEY=demo-key \
  QUENLO_BROWSER_HEADLESS=1 \
  build/release/bin/quenlo-agent run
status=$?
set -e
echo "== quenlo-agent exit status: $status"
echo "== requests the stand-in received:"
python3 - "$work/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    body = r.get("body") or ""
    print(f"  {r['method']} {r['path']}" + (f"  {body}" if body else ""))
PY
echo "== audit.log:"
cat "$home/.quenlo/logs/audit.log" 2>/dev/null || echo "  (none)"

# ---- data sync ----------------------------------------------------------------
mkdir -p "$work/uploads"
build/release/bin/quenlo-webapp-stub --port 0 --uploads "$work/uploads" \
  --upload-ms 50 --sync-ms 100 >"$work/webapp.out" 2>&1 &
webapp_pid=$!
# The apps' users pages, from the bundled fixtures.
pages_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$pages_port" --bind 127.0.0.1 --directory "$root/tests/fixtures/sync_apps" \
  >"$work/pages.out" 2>&1 &
pages_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$work/webapp.out" 2>/dev/null &&
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $pages_port), 1)" 2>/dev/null && break
  sleep 0.1
done
webapp_url=$(sed -n 's/^listening on //p' "$work/webapp.out" | head -n1)
if [ -z "$webapp_url" ]; then
  echo "ERROR: the web-app stand-in did not start:" >&2
  cat "$work/webapp.out" >&2
  exit 1
fi
pages_url="http://127.0.0.1:$pages_port"

sync_home="$work/sync-home"
mkdir -p "$sync_home"
chmod 700 "$sync_home"
echo
echo "== web-app stand-in: $webapp_url; app pages: $pages_url (apps: calendly, linear)"
echo "== quenlo-sync run"
set +e
env -u DBUS_SESSION_BUS_ADDRESS HOME="$sync_home" \
  QUENLO_WORKSPACE_ID=demo-workspace QUENLO_SYNC_APPS=calendly,linear \
  QUENLO_SYNC_APP_URL="$webapp_url" \
  QUENLO_CALENDLY_ADMIN_USERS_URL="$pages_url/calendly.html" \
  QUENLO_LINEAR_MEMBERS_URL="$pages_url/linear.html" \
  QUENLO_NETWORK_PROBE_HOST=127.0.0.1 QUENLO_NETWORK_PROBE_PORT="${webapp_url##*:}" \
  xvfb-run -a build/release/bin/quenlo-sync run
sync_status=$?
set -e
echo "== quenlo-sync exit status: $sync_status"
echo "== data-sync.log:"
cat "$sync_home/.quenlo/logs/data-sync.log" 2>/dev/null || echo "  (none)"
echo "== data-sync-audit.jsonl:"
cat "$sync_home/.quenlo/logs/data-sync-audit.jsonl" 2>/dev/null || echo "  (none)"
echo "== uploads the web-app stand-in received:"
cat "$work/uploads/uploads.jsonl" 2>/dev/null || echo "  (none)"
[ "$status" -eq 0 ] || exit "$status"
exit "$sync_status"
