#!/usr/bin/env bash
# Runs a command inside the headless test bed: a private session bus, gnome-keyring's
# Secret Service unlocked on fresh XDG folders, and an Xvfb display. Everything started
# here is stopped by pid when the command ends, and only a temporary folder is written.
set -euo pipefail

if [ -z "${VELMO_TESTBED_BUS:-}" ]; then
  export VELMO_TESTBED_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/velmo-testbed.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root"/{home,data,cache,config,run}
chmod 700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache \
  XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run NO_AT_BRIDGE=1
export VELMO_TESTBED_ROOT=$root

# X display: Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$root/display" 2>"$root/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$root/display")"

# Secret Service: unlock before first use, wait for the bus name, then note its pid.
printf 'test-pass' | gnome-keyring-daemon --unlock --components=secrets >"$root/keyring.env"
gdbus wait --session --timeout 10 org.freedesktop.secrets
keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | sed -E 's/.*uint32 ([0-9]+).*/\1/')
pids+=("$keyring_pid")

"$@"
