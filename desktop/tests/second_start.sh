#!/bin/sh
# A second start with a deep link hands it to the running instance and ends.
# Usage: second_start.sh PATH/TO/oru   (under an X server)
# Every instance must end with status 0: in a sanitizer build that includes its leak
# report at exit (what the program itself leaves behind; see gui-libraries.supp).
set -u
oru=$1
home=$(mktemp -d)
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log="$XDG_STATE_HOME/Oru/logs/oru.log"
# The program's output goes to a file, not to this script's: the web engine's helper
# processes inherit it and may outlive the program by seconds, and whoever runs the
# script waits until the last holder of its output has closed it.
out="$home/out"

# Waits (at most 20 s, checking often) until the command succeeds.
wait_for() {
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 400 ] && return 1
    sleep 0.05
  done
}

# The processes that hold the log file open, one a line (the web engine's helpers
# inherit it as their standard error).
log_holders() { find /proc/[0-9]*/fd -lname "$log" 2>/dev/null | cut -d/ -f3 | sort -u; }
# Whether, within 3 s, no process holds the log file any more.
log_let_go() {
  i=0
  while [ -n "$(log_holders)" ]; do
    i=$((i + 1))
    [ $i -gt 60 ] && return 1
    sleep 0.05
  done
}

ORU_LOG=debug "$oru" </dev/null >>"$out" 2>&1 &
first=$!
wait_for grep -q "oru_desktop: started" "$log" || { echo "first start did not come up"; cat "$log"; exit 1; }

# The setup hook's steps ran in their order, the window shown last.
steps=$(sed -n 's/.*oru_desktop: setup: //p' "$log" | tr '\n' ',')
expected="deep links,notifications,deep-link intake,tray,window placement,inline view,minimize watch,events bridge,input hooks,idle watcher,update check,autostart entry,visibility,"
[ "$steps" = "$expected" ] || { echo "setup steps out of order: $steps"; exit 1; }

# The second start's own logging must not replace the first one's file.
start=$(date +%s)
if ! timeout 15 "$oru" "VELL://invite/abc" </dev/null >>"$out" 2>&1; then
  echo "second start did not end with status 0"; exit 1
fi
[ $(( $(date +%s) - start )) -le 10 ] || { echo "second start took too long"; exit 1; }
kill -0 $first || { echo "first instance ended"; tail -n 80 "$log"; exit 1; }
wait_for grep -q "a second start handed over 1 deep link" "$log" || { echo "the link did not arrive"; cat "$log"; exit 1; }

# An exit request ends the first instance in order: it saves its placement, and
# its first start has stored the autostart choice and written the entry.
log_holders | grep -qvx "$first" || { echo "only the program holds its log: the check below would prove nothing"; exit 1; }
kill -TERM $first
wait $first || { echo "the first instance did not end cleanly"; tail -n 80 "$log"; exit 1; }
# Its web page's processes end with it, and write nothing more to its log.
log_let_go || { echo "processes still hold the log 3 s after the program ended:"; \
  for p in $(log_holders); do tr '\0' ' ' < "/proc/$p/cmdline"; echo; done; exit 1; }
grep -q '^{"x":-\{0,1\}[0-9]*,"y":-\{0,1\}[0-9]*,"width":[0-9]*,"height":[0-9]*,"maximized":false}$' \
  "$XDG_CONFIG_HOME/Oru/window.json" || { echo "window.json missing or wrong"; cat "$log"; ls -R "$XDG_CONFIG_HOME"; exit 1; }
grep -rq '"enabled":true' "$XDG_CONFIG_HOME"/*/autostart.json || { echo "autostart.json missing"; exit 1; }
grep -q -- '--autostart$' "$XDG_CONFIG_HOME/autostart/oru.desktop" || { echo "autostart entry missing"; exit 1; }
grep -q 'MimeType=x-scheme-handler/vell;' "$home/.local/share/applications/oru-vell-handler.desktop" ||
  { echo "link handler entry missing"; exit 1; }
grep -q 'x-scheme-handler/vell=oru-vell-handler.desktop' "$XDG_CONFIG_HOME/mimeapps.list" ||
  { echo "link handler not the default"; exit 1; }
# An autostart launch whose stored choice asks for a hidden start shows no window;
# a later start brings it to the front.
printf '{"enabled":true,"hidden":true}' > "$(ls "$XDG_CONFIG_HOME"/*/autostart.json)"
rm -f "$log"
"$oru" --autostart </dev/null >>"$out" 2>&1 &
first=$!
wait_for grep -q "oru_desktop: started" "$log" || { echo "the hidden start did not come up"; cat "$log"; exit 1; }
visible() { xdotool search --onlyvisible --pid "$first" >/dev/null 2>&1; }
sleep 0.5  # a window that was wrongly shown has been mapped by now
if visible; then echo "the hidden autostart showed its window"; exit 1; fi
timeout 15 "$oru" </dev/null >>"$out" 2>&1 || { echo "the second start did not end with status 0"; exit 1; }
wait_for visible || { echo "a later start did not show the hidden window"; exit 1; }
kill -TERM $first
wait $first || { echo "the hidden instance did not end cleanly"; tail -n 80 "$log"; exit 1; }
log_let_go || { echo "processes still hold the log 3 s after the hidden instance ended:"; \
  for p in $(log_holders); do tr '\0' ' ' < "/proc/$p/cmdline"; echo; done; exit 1; }
echo "ok"
