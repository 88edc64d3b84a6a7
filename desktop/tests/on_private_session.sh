#!/bin/sh
# Runs a program on a session bus and a virtual X server of its own, so that nothing a
# program before it left on either (an indicator still exported, a tray selection)
# reaches it.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 800x600x24 -noreset" "$@"
