#!/bin/sh
# A short libFuzzer run of the image reader, seeded with small images made by xorriso.
# usage: run_iso_fuzz.sh FUZZER [SECONDS]
set -eu
fuzzer=$1
seconds=${2:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-iso-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/tree/live" "$work/tree/EFI/boot" "$work/tree/boot/grub" "$work/tree/.disk" \
    "$work/tree/a/b/c/d/e/f/g/h/i" "$work/seeds" "$work/corpus"
printf 'squash' >"$work/tree/live/filesystem.squashfs"
printf 'MZ' >"$work/tree/EFI/boot/bootx64.efi"
printf 'menuentry {}\n' >"$work/tree/boot/grub/grub.cfg"
printf 'Vesk Local 0.7 20261005-09:29\n' >"$work/tree/.disk/info"
printf 'v0.7\n' >"$work/tree/vesk-version.txt"
printf 'deep' >"$work/tree/a/b/c/d/e/f/g/h/i/A file with a rather long name.txt"
ln -s ../live "$work/tree/a/link"
# xorriso now and then dies of a signal on a loaded machine: try once more, then show what it said.
xo() {
    xorriso "$@" >"$work/xorriso.log" 2>&1 && return 0
    xorriso "$@" >"$work/xorriso.log" 2>&1 && return 0
    echo "xorriso $* failed twice:" >&2
    tail -n 20 "$work/xorriso.log" >&2
    return 1
}
mk() { out=$1; shift; xo "$@" -o "$work/seeds/$out" -no-pad "$work/tree"; }
mk rr-joliet.iso -as mkisofs -R -J
mk joliet.iso -as mkisofs --norock -J
mk plain.iso -as mkisofs --norock
xo -compliance deep_paths_off -as mkisofs -R -o "$work/seeds/moved.iso" -no-pad "$work/tree"
exec_log="$work/fuzz.log"
if ! "$fuzzer" -max_total_time="$seconds" -max_len=131072 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$work/" "$work/corpus" "$work/seeds" >"$exec_log" 2>&1; then
    tail -n 60 "$exec_log"
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
        [ -e "$a" ] && cp "$a" "${FUZZ_ARTIFACTS:-/tmp}/" && echo "kept $(basename "$a") in ${FUZZ_ARTIFACTS:-/tmp}"
    done
    exit 1
fi
grep -E "seed corpus|INITED" "$exec_log" || true
tail -n 1 "$exec_log"
