# Sourced by the Windows scripts: a Wine prefix of our own, made once, headless, and a Wine
# server kept running (a minute after its last program) so that each program starts in a
# fraction of a second.
#   WINEPREFIX   the prefix (default build/wine-prefix of the checkout)
# wine_end stops the server again.
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
# The server's own dumps go nowhere: they are of Wine's internals.
wineserver -p60 >/dev/null 2>&1 </dev/null || true
# The first program makes the prefix; afterwards it only settles the services, which would
# otherwise hold a caller's output pipe open.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
wine_end() { wineserver -k >/dev/null 2>&1 || true; }
