#!/usr/bin/env bash
# Runs a command inside a private desktop session: Xvfb, a D-Bus session bus,
# an unlocked gnome-keyring (secrets only) and notification-daemon, with HOME
# and the XDG folders in a temporary directory. VIREOLAN_DESKTOP_SESSION=1
# tells the tests that this session is there.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  echo -n vireolan-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  /usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &
  daemon=$!
  trap 'kill $daemon 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true; then
      break
    fi
    sleep 0.05
  done
  rc=0
  VIREOLAN_DESKTOP_SESSION=1 "$@" || rc=$?
  exit $rc
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1  # no accessibility bus to wait for
# A bus that activates nothing: the keyring and the notification server are
# started by hand above, and portals or accessibility services would only cost time.
cat >"$tmp/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# The X server takes a free display itself and writes its number
# (-displayfd): sessions side by side never race for one.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 600); do grep -q . "$tmp/display" 2>/dev/null && [ "$(tail -c1 "$tmp/display" | od -An -c | tr -d ' ')" = '\n' ] && break; sleep 0.05; done
grep -q . "$tmp/display" || { echo "cannot start Xvfb" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
unset XAUTHORITY
rc=0
dbus-run-session --config-file="$tmp/bus.conf" -- "$0" --inside "$@" || rc=$?
exit $rc
