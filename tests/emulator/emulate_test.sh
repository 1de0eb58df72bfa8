#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `tarnel emulate` as a wrapper: the command's status, a device that only the
# command's namespace sees, and nothing left mounted or running when it ends
# or when the wrapper is killed.
#   emulate_test.sh TARNEL
set -u
tarnel=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "emulate_test: $*" >&2
    failed=1
}

"$tarnel" emulate -- true 2>"$work/err"
status=$?
if [ "$status" -eq 69 ]; then
    cat "$work/err" >&2
    exit 77  # no namespace or FUSE here: skipped
fi
[ "$status" -eq 0 ] || fail "emulate -- true exited $status"

# The command's status is the wrapper's; a command that cannot run, 127.
"$tarnel" emulate -- sh -c 'exit 3'
[ $? -eq 3 ] || fail "the command's exit status was not passed on"
"$tarnel" emulate -- /nonexistent/command 2>/dev/null
[ $? -eq 127 ] || fail "a missing command did not exit 127"
# A bad rules file is refused before the command runs.
echo 'ZAL 1 bounce' >"$work/bad.rules"
"$tarnel" emulate --rules "$work/bad.rules" -- touch "$work/ran" 2>"$work/err"
[ $? -eq 65 ] || fail "a bad rules file did not exit 65"
grep -q "line 1: unknown action 'bounce'" "$work/err" || fail "the rules error was not named"
[ ! -e "$work/ran" ] || fail "the command ran with a bad rules file"

# Rules from a pipe (--rules <(...)), which can be read only once, hold at
# every open, not just at the start's check.
"$tarnel" emulate --rules <(echo 'ZAL register fail EIO') -- "$tarnel" register ZAL \
    >"$work/out" 2>&1
grep -q 'Input/output error' "$work/out" || fail "rules from a pipe were lost: $(cat "$work/out")"

# Inside: the device and the rest of /dev; outside (the host's namespace,
# which the first process sees): no device.
"$tarnel" emulate -- sh -c '[ -f /dev/tarnel ] && [ -c /dev/null ] && [ -e /dev/pts ] &&
    echo x > /dev/null && ! grep -q " /dev/tarnel " /proc/1/mountinfo' ||
    fail "the device or /dev was not as it should be inside, or it showed outside"
(cd /dev && "$tarnel" emulate -- test -f tarnel) ||
    fail "a command started in /dev did not see the new /dev there"
# A terminal program inside gets a new pseudo-terminal (script, ssh, expect
# open /dev/ptmx), one of the host's /dev/pts, and /dev/shm and /dev/fd work.
"$tarnel" emulate -- python3 -c '
import os, sys
master, follower = os.openpty()
os.write(follower, b"typed\n")
assert os.read(master, 64) == b"typed\r\n"
assert os.fstat(follower).st_dev == os.stat("/dev/pts").st_dev
fd = os.open("/dev/shm/emulate_test.%d" % os.getpid(), os.O_CREAT | os.O_RDWR, 0o600)
os.unlink("/dev/shm/emulate_test.%d" % os.getpid())
assert os.path.samefile("/dev/fd/%d" % fd, "/proc/self/fd/%d" % fd)
' || fail "no pseudo-terminal, /dev/shm or /dev/fd inside"
[ ! -e /dev/tarnel ] || [ -c /dev/tarnel ] || fail "a /dev/tarnel was left on the host"
grep -q ' /dev/tarnel ' /proc/self/mountinfo && fail "a mount was left on the host"

# On a machine with the driver (its nodes stood in for by files on a scratch
# /dev), the command sees the emulated device and no control node.
if [ "$(id -u)" = 0 ]; then
    mkdir "$work/host"
    out=$(unshare -m sh -c '
        mount --make-rprivate / && mount --bind /dev "$1" && mount -t tmpfs scratch /dev &&
        for node in null fuse; do
            touch "/dev/$node" && mount --bind "$1/$node" "/dev/$node" || exit
        done &&
        touch /dev/tarnel /dev/tarnel-control &&
        "$2" emulate -- sh -c "[ ! -e /dev/tarnel-control ] &&
            grep -q \" /dev/tarnel .* fuse.tarnel \" /proc/self/mountinfo && echo one"' \
        _ "$work/host" "$tarnel" 2>&1)
    [ "$out" = one ] || fail "with the driver's nodes on the host: $out"
fi

# A kill of the wrapper ends the command (and its server) at once.
"$tarnel" emulate -- sh -c 'echo $$ > "$1"; exec sleep 100' _ "$work/pid" &
wrapper=$!
for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
command_pid=$(cat "$work/pid")
kill -KILL "$wrapper"
wait "$wrapper" 2>/dev/null
for _ in $(seq 100); do kill -0 "$command_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$command_pid" 2>/dev/null && { fail "the command outlived a killed wrapper"; kill -KILL "$command_pid"; }

# A call that a rule fails after a long delay= does not hold its caller
# past a kill (the kernel makes a killed caller wait for the answer), nor the
# wrapper that waits for it.
rm -f "$work/pid"
echo 'ZAL register fail EIO delay=60000' >"$work/slow.rules"
"$tarnel" emulate --rules "$work/slow.rules" -- \
    sh -c 'echo $$ > "$1"; exec "$2" register ZAL' _ "$work/pid" "$tarnel" 2>/dev/null &
wrapper=$!
for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
sleep 0.5  # into the registration's write
kill -KILL "$(cat "$work/pid")"
for _ in $(seq 100); do kill -0 "$wrapper" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$wrapper" 2>/dev/null; then
    fail "a command killed in a delayed failing call did not end"
    kill -KILL "$wrapper"
fi
wait "$wrapper" 2>/dev/null

# A SIGTERM to the wrapper reaches the command, which dies of it, and so
# does the wrapper.
rm -f "$work/pid"
"$tarnel" emulate -- sh -c 'echo $$ > "$1"; exec sleep 100' _ "$work/pid" &
wrapper=$!
for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
kill -TERM "$wrapper"
wait "$wrapper"
[ $? -eq 143 ] || fail "the wrapper did not die of the command's SIGTERM"
# Nor is one lost that comes while the wrapper starts (taken by one of the
# server's threads, or by the command before it runs): SIGTERMs at steps of
# 0.1 ms into the start, each of which must end the wrapper.
lost=$(python3 -c '
import signal, subprocess, sys, time
lost = 0
for i in range(300):
    p = subprocess.Popen([sys.argv[1], "emulate", "--", "sleep", "5"])
    time.sleep((i % 75) * 0.0001)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(2)
    except subprocess.TimeoutExpired:
        lost += 1
        p.kill()
        p.wait()
print(lost)' "$tarnel")
[ "$lost" = 0 ] || fail "$lost of 300 SIGTERMs early in the wrapper's start were lost"
# A kill at any point of the start ends the wrapper: none of its threads is
# left in a call to its own file, which its killed threads would never answer.
stuck=$(python3 -c '
import signal, subprocess, sys, time
stuck = 0
for i in range(200):
    p = subprocess.Popen([sys.argv[1], "emulate", "--", "true"])
    time.sleep((i % 100) * 0.00005)
    p.send_signal(signal.SIGKILL)
    try:
        p.wait(3)
    except subprocess.TimeoutExpired:
        stuck += 1
print(stuck)' "$tarnel")
[ "$stuck" = 0 ] || fail "$stuck of 200 wrappers killed while starting could not end"

# Signals the caller left ignored (nohup, a script's background job) stay
# ignored by the command, and a SIGHUP of the wrapper does not end it.
rm -f "$work/pid"
out=$(bash -c 'trap "" HUP INT
    "$1" emulate -- sh -c "echo \$\$ > \"\$1\"; sleep 1; grep SigIgn /proc/self/status" _ "$2" &
    for _ in $(seq 100); do [ -s "$2" ] && break; sleep 0.05; done
    kill -HUP $!; wait $!; echo "status $?"' _ "$tarnel" "$work/pid")
case "$out" in
*"status 0") ;;
*) fail "a command with SIGHUP ignored by its caller did not outlive a SIGHUP: $out" ;;
esac
ignored=$(printf '%s\n' "$out" | awk '/SigIgn/ { print $2 }')
[ $((0x${ignored:-0} & 3)) -eq 3 ] || fail "SIGHUP and SIGINT were not left ignored: $out"

# As an ordinary user (nobody), where the kernel lets one make user
# namespaces: a scratch mount namespace puts a fuse node that anyone may open
# over /dev/fuse. The device opens at once, as the first thing the command
# does, and for reading and writing.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    mkdir "$work/scratch"
    out=$(unshare -m sh -c '
        mount --make-rprivate / && mount -t tmpfs scratch "$1" &&
        mknod -m 666 "$1/fuse" c 10 229 && mount --bind "$1/fuse" /dev/fuse &&
        cd / && exec setpriv --reuid=65534 --regid=65534 --clear-groups \
            "$2" emulate -- sh -c "exec 3<>/dev/tarnel &&
                python3 -c \"import os; os.openpty()\" && echo opened"' _ "$work/scratch" "$tarnel" 2>&1)
    status=$?
    if [ "$status" -eq 69 ]; then
        echo "emulate_test: not as an ordinary user here: $out" >&2
    else
        [ "$out" = opened ] || fail "as an ordinary user: status $status: $out"
    fi
fi

# A Ctrl-C (SIGINT to the whole process group) is the command's: it dies of
# it, the wrapper dies of the same signal, and nothing is left running.
rm -f "$work/pid"
status=$(setsid python3 -c '
import os, signal, subprocess, sys, time
p = subprocess.Popen([sys.argv[1], "emulate", "--", "sh", "-c",
                      "echo $$ > \"$1\"; exec sleep 100", "_", sys.argv[2]])
while not os.path.exists(sys.argv[2]) or not open(sys.argv[2]).read():
    time.sleep(0.05)
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.killpg(0, signal.SIGINT)
print(p.wait())' "$tarnel" "$work/pid")
[ "$status" = -2 ] || fail "after a Ctrl-C the wrapper ended with $status, not of SIGINT"
sleep 0.2
kill -0 "$(cat "$work/pid")" 2>/dev/null && fail "the command outlived a Ctrl-C"
exit $failed
