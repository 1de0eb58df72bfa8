#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Shell redirections to /dev/tarnel, run under `tarnel emulate`: each is a
# file the shell opens itself and programs it execs write and read.
#   fuse_shell_test.sh PROBE   (PROBE: the fuse_probe program)
set -u
probe=$1
failed=0
fail() {
    echo "fuse_shell_test: $*" >&2
    failed=1
}

# A command's standard output on the device: its one write is one message.
bash -c '"$1" message > /dev/tarnel' _ "$probe" || fail "a request written by redirection failed"
# A malformed message fails the shell's write, as on the driver.
if bash -c 'printf hi > /dev/tarnel' 2>/dev/null; then
    fail "a malformed message written by redirection was taken"
fi

# A descriptor the shell keeps for the programs it runs: dd writes the
# request, another program reads its echo (after the 0 that dd's close of
# its descriptor leaves, as on the driver).
exec 3<>/dev/tarnel
"$probe" message | dd bs=65539 count=1 iflag=fullblock status=none >&3 ||
    fail "dd >&3 of a request failed"
"$probe" echo 1 <&3 || fail "the echo of dd's request was not read from fd 3"
# A second request on the same file takes the next number.
"$probe" message >&3 || fail "a second request on fd 3 failed"
"$probe" echo 2 <&3 || fail "the second echo was not read from fd 3"
exec 3>&-
exit $failed
