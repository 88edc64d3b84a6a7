#!/bin/sh
# Runs a program on the current X display with a lightweight window manager beside it.
openbox --sm-disable --config-file /dev/null >/dev/null 2>&1 &
wm=$!
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $status
