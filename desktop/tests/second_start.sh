#!/bin/sh
# A second start with a deep link hands it to the running instance and ends.
# Usage: second_start.sh PATH/TO/oru   (under an X server)
set -u
oru=$1
home=$(mktemp -d)
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log="$XDG_STATE_HOME/Oru/oru.log"

# Waits (at most 20 s, checking often) until the command succeeds.
wait_for() {
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 400 ] && return 1
    sleep 0.05
  done
}

"$oru" </dev/null 2>/dev/null &
first=$!
wait_for grep -q "oru_desktop: started" "$log" || { echo "first start did not come up"; exit 1; }

# The second start's own logging must not replace the first one's file.
start=$(date +%s)
if ! timeout 15 "$oru" "VELL://invite/abc" </dev/null 2>/dev/null; then
  echo "second start did not end with status 0"; exit 1
fi
[ $(( $(date +%s) - start )) -le 10 ] || { echo "second start took too long"; exit 1; }
kill -0 $first || { echo "first instance ended"; exit 1; }
wait_for grep -q "a second start handed over 1 deep link" "$log" || { echo "the link did not arrive"; cat "$log"; exit 1; }
echo "ok"
