#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs bench/front_end.cpp under each front end named, alternately, ROUNDS
# times each in fresh processes, and prints the median of each figure and its
# ratio to the first front end named (POSIX sh: it runs in the guest too).
#   front_ends.sh BUILD ROUNDS SIDE...   SIDE: preload, fuse or driver
set -eu
build=$1
rounds=$2
shift 2
bin=$build/bench/tarnel_bench_front_end
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i=0
while [ "$i" -lt "$rounds" ]; do
    for side in "$@"; do
        case $side in
        preload) LD_PRELOAD=$build/emulator/libtarnel-emulator.so "$bin" 1 ;;
        fuse) "$build/tools/tarnel/tarnel" emulate -- "$bin" 1 ;;
        driver) "$bin" 1 ;;
        esac >>"$work/$side"
    done
    i=$((i + 1))
done
median() { grep "^$1 " "$work/$2" | awk '{ print $2 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
first=$1
printf '%-8s %16s %8s %18s %8s\n' "" "round trip (us)" ratio "responses/s" ratio
for side in "$@"; do
    trip=$(median round_trip_us "$side")
    rate=$(median responses_per_s "$side")
    base_trip=$(median round_trip_us "$first")
    base_rate=$(median responses_per_s "$first")
    awk -v s="$side" -v t="$trip" -v r="$rate" -v bt="$base_trip" -v br="$base_rate" \
        'BEGIN { printf "%-8s %16.2f %8.2f %18.0f %8.2f\n", s, t, t / bt, r, r / br }'
done
