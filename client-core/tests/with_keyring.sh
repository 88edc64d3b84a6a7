#!/bin/sh
# Runs a program inside a private D-Bus session with a keyring daemon, in a throw-away
# home folder whose default keyring is an unlocked plain-text "login" keyring.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
  > "$XDG_DATA_HOME/keyrings/login.keyring"
printf login > "$XDG_DATA_HOME/keyrings/default"
printf '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
