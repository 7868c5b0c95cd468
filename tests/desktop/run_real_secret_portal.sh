#!/bin/sh
# Runs the real-Secret-portal test: xdg-desktop-portal with gnome-keyring's
# secret backend on a private session bus, with a throwaway home. Exits 77
# (skipped) when the peers are not installed.
set -u
test_binary="$1"
portal=/usr/libexec/xdg-desktop-portal
if [ ! -x "$portal" ] || ! command -v gnome-keyring-daemon >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "xdg-desktop-portal or gnome-keyring is not installed"
    exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vorna-real-portal-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export VORNA_REAL_PORTAL_DATA="$home/data"
unset XDG_CURRENT_DESKTOP
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal" "$XDG_DATA_HOME"
printf '[preferred]\ndefault=none\norg.freedesktop.impl.portal.Secret=gnome-keyring\n' \
    > "$XDG_CONFIG_HOME/xdg-desktop-portal/portals.conf"
dbus-run-session -- sh -c '
    # An empty password and a newline create and unlock the "login" keyring.
    echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    "$0" >"$HOME/portal.log" 2>&1 &
    portal_pid=$!
    if ! gdbus wait --session --timeout 20 org.freedesktop.portal.Desktop; then
        kill $portal_pid 2>/dev/null
        echo "the portal did not come up:"; cat "$HOME/portal.log"
        exit 77
    fi
    "$1" --gtest_filter=RealSecretPortal.Seal && "$1" --gtest_filter=RealSecretPortal.Open
    status=$?
    kill $portal_pid 2>/dev/null
    exit $status
' "$portal" "$test_binary"
