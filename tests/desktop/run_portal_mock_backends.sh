#!/bin/sh
# Runs a test against the real xdg-desktop-portal frontend, whose Access,
# Background and DynamicLauncher backends are the portal's own python-dbusmock
# test templates, on a private session bus with a throwaway home. Exits 77
# (skipped) when the frontend or the templates are not installed.
#
#   run_portal_mock_backends.sh TEST_BINARY [ARGS...]
set -u
portal=/usr/libexec/xdg-desktop-portal
templates=/usr/libexec/installed-tests/xdg-desktop-portal
if [ ! -x "$portal" ] || [ ! -d "$templates/tests/templates" ] || ! command -v dbus-run-session >/dev/null 2>&1 ||
    ! python3 -c 'import dbusmock' 2>/dev/null; then
    echo "xdg-desktop-portal, its test templates or python3-dbusmock are not installed"
    exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vorna-portal-backends-XXXXXX") || exit 1
# The document portal mounts itself under the cache; let go of it first.
trap 'umount -l "$home/.cache/doc" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
unset XDG_CURRENT_DESKTOP XDG_DESKTOP_PORTAL_TEST_APP_ID GIO_USE_PORTALS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$home/portals"
# The frontend reads only this directory: one backend, the mock, for every
# interface the tests need (Background is exported only next to Access).
printf '[portal]\nDBusName=org.freedesktop.impl.portal.Test\nInterfaces=org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.Background;org.freedesktop.impl.portal.DynamicLauncher;\n' \
    >"$home/portals/test.portal"
printf '[preferred]\ndefault=test\n' >"$home/portals/test-portals.conf"
export VORNA_PORTAL_TEST_HOME="$home"
dbus-run-session -- sh -c '
    portal=$1 templates=$2; shift 2
    PYTHONPATH=$templates python3 -m dbusmock --template "$templates/tests/templates/background.py" \
        -p "{\"delay\": 10}" >"$HOME/mock.log" 2>&1 &
    mock_pid=$!
    # The name is taken before the template is loaded: wait for an answer.
    tries=0
    until gdbus call --session -d org.freedesktop.impl.portal.Test -o /org/freedesktop/portal/desktop \
        -m org.freedesktop.DBus.Mock.GetCalls >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then echo "the mock backend did not come up:"; cat "$HOME/mock.log"; kill $mock_pid; exit 77; fi
        sleep 0.1
    done
    for t in access dynamiclauncher; do
        gdbus call --session -d org.freedesktop.impl.portal.Test -o /org/freedesktop/portal/desktop \
            -m org.freedesktop.DBus.Mock.AddTemplate "$templates/tests/templates/$t.py" "{\"delay\": <10>}" >/dev/null || exit 1
    done
    # bwrap cannot run here, so the icon validator runs unconfined.
    XDG_CURRENT_DESKTOP=test XDG_DESKTOP_PORTAL_DIR=$HOME/portals XDP_VALIDATE_ICON_INSECURE=1 XDP_VALIDATE_SOUND_INSECURE=1 \
        "$portal" >"$HOME/portal.log" 2>&1 &
    portal_pid=$!
    if ! gdbus wait --session --timeout 20 org.freedesktop.portal.Desktop; then
        echo "the portal did not come up:"; cat "$HOME/portal.log"
        kill $portal_pid $mock_pid 2>/dev/null
        exit 77
    fi
    # A connection registers its application id only before its first portal
    # call, so the registered program runs in a process of its own, after the
    # others (whose launcher test installs our desktop file first).
    "$@" --gtest_filter="-RegisteredProgram.*"
    status=$?
    if [ $status -eq 0 ]; then
        "$@" --gtest_filter="RegisteredProgram.*"
        status=$?
    fi
    if [ $status -ne 0 ]; then echo "--- portal log"; cat "$HOME/portal.log"; echo "--- mock log (tail)"; tail -c 2000 "$HOME/mock.log"; fi
    kill $portal_pid $mock_pid 2>/dev/null
    exit $status
' sh "$portal" "$templates" "$@"
