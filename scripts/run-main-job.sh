#!/usr/bin/env bash
# The main job, end to end on this machine: builds the release configuration,
# starts the loopback stand-in of the platform's operation API with one
# pending run (remove a user from the bundled scheduling-console fixture),
# runs `quenlo-agent run` once headless against it in a throw-away HOME,
# prints the agent's lines and the run's final state, and stops the stand-in.
# Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${SKIP_INSTALL_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_SANITIZE=OFF \
  -DQUENLO_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release --target quenlo-agent quenlo-platform-stub >/dev/null

work=$(mktemp -d)
stub_pid=""
cleanup() {
  if [ -n "$stub_pid" ]; then kill "$stub_pid" 2>/dev/null || true; wait "$stub_pid" 2>/dev/null || true; fi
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
exit "$status"
