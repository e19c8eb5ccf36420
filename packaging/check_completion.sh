#!/usr/bin/env bash
# Runs the completion function on typed command lines and compares its answers.
set -u
source "$1"
failures=0
expect() {
    local want=$1; shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _zqcapture_ctl
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "completing '$*': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}
expect "edid" zqcapture-ctl ed
expect "get set decode" zqcapture-ctl -d 3 edid ""
expect "video audio scan link" zqcapture-ctl --json input set ""
expect "on off" zqcapture-ctl input set scan ""
expect "hdr" zqcapture-ctl -d 0 infoframe get h
expect "--decode" zqcapture-ctl infoframe get avi --d
expect "line-in line-out" zqcapture-ctl volume set line
expect "save load reset" zqcapture-ctl options ""
expect "NV12" zqcapture-ctl record --format N
expect "--seconds" zqcapture-ctl record --se
expect "" zqcapture-ctl -d ""
exit $((failures > 0))
