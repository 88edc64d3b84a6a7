#!/bin/sh
# Runs a program on a session bus and a virtual X server of its own, so that nothing a
# program before it left on either (an indicator still exported, a tray selection)
# reaches it. The toolkit's accessibility bridge stays off: it would start an
# accessibility bus whose programs outlive the test and keep its output open, so the
# test would be counted as hanging.
NO_AT_BRIDGE=1
export NO_AT_BRIDGE
exec dbus-run-session -- xvfb-run -a -s "-screen 0 800x600x24 -noreset" "$@"
