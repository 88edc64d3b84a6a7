#!/bin/sh
# Runs a program with data, configuration, state and runtime folders of its own, removed
# when it ends: what the toolkit and the web engine keep there (settings, the engine's
# sandbox records) reaches no later run, and two runs at once (another checkout's) do
# not share it. The cache folder stays the caller's: the window tests' pages keep their
# caches in each test's own folder, which leaves the graphics driver's compiled shaders
# there, and compiling them again made each run's first window start a second slower.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/oru-window-run-XXXXXX") || exit 1
# (A time-out ends the run by a signal, which runs no EXIT trap of its own.)
trap 'rm -rf "$home"' EXIT
trap 'exit 1' INT TERM HUP
XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run
export XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$@"
