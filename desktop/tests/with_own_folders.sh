#!/bin/sh
# Runs a program with data, cache, configuration, state and runtime folders of its own,
# removed when it ends: what the toolkit and the web engine keep there (the engine's
# sandbox records, its caches, settings) reaches no later run, and two runs at once
# (another checkout's) do not share it.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/oru-window-run-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
XDG_RUNTIME_DIR=$home/run
export XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$@"
