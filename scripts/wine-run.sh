#!/usr/bin/env bash
# Runs a Windows program under Wine headless and hands its output on with Unix line ends; the
# emulator of the cross build's tests (ctest runs every test executable through it).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
set -o pipefail
wine "$@" 2> >(tr -d '\r' >&2) | tr -d '\r'
