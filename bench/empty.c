// SPDX-License-Identifier: Apache-2.0
// An empty C program: what starting a program costs, with and without a
// preloaded library (tarnel_bench_emulator's start-up figure).
int main(void) {
    return 0;
}
