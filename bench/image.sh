#!/bin/sh
# Imaging benchmark: one target imaged seven ways, all measured in one run:
#
#   e01        vn_img job, E01 set with fast compression, through a vn_exa
#              mount of a vn_subject agent on loopback, verified against the
#              source (the agent hashes the target beside the copy)
#   e01-nosrc  the same job without source verification
#              ("verify_source": false)
#   e01-none   the e01 job without compression ("compression": "none")
#   raw        vn_img job, raw image, the same way, verified against the
#              source
#   raw-nosrc  the same raw job without source verification
#   ewfacquire ewfacquire reading the image straight from its file, fast
#              compression (the local limit of writing E01 here)
#   dd|md5sum  dd of the mounted target piped into md5sum (reading and one
#              hash, no evidence written)
#
# The vn_img jobs and ewfacquire compute MD5 and SHA-1. For the vn_img jobs
# the acquisition time is the job's own (from its first read to its last
# write, from the job's log); the time it then takes to read the evidence
# back and verify it is printed beside it. Source verification is judged on
# the whole job (the wall-clock time of `vn_img start` in the foreground,
# from the job file to the report, which includes waiting for the source's
# digests): e01 against e01-nosrc and raw against raw-nosrc, in the same
# round. Every pass starts with the page
# cache dropped. ROUNDS passes go round all ways in turn; the median is kept.
# Prints MB/s (10^6 bytes/s) and the ratios; the bars: E01 through the mount
# at least 0.7x raw through the mount, and source verification adding at
# most 15 % to a job's time.
#
# The image: SIZE_MIB MiB, one half random bytes, one quarter zeros, one
# quarter base64 text, so that compression has work of every kind. Image and
# evidence live in memory (tmpfs), so the figures compare the imaging paths,
# not the disk.
#
#   sh bench/image.sh [SIZE_MIB] [BUILD_DIR]      (default 1024, build)
#
# Environment: VN_BENCH_ROUNDS passes (default 3).
# Runs as root in a private mount namespace (tests/isolate.sh); every
# process and mount it starts is stopped on exit, also on failure.
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
ROUNDS=${VN_BENCH_ROUNDS:-3}
if [ "${VN_ISOLATED:-}" != 1 ]; then
    exec tests/isolate.sh sh bench/image.sh "$SIZE_MIB" "$BUILD"
fi

for tool in dd md5sum ewfacquire perl base64 fusermount; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool; run scripts/deps.sh" >&2; exit 1; }
done
for p in vn-exa/vn_exa vn-subject/vn_subject vn-coord/vn_coord tools/vn_img; do
    [ -x "$BUILD/$p" ] || { echo "missing $BUILD/$p; build first" >&2; exit 1; }
done
EXA=$(realpath "$BUILD/vn-exa/vn_exa")
AGENT=$(realpath "$BUILD/vn-subject/vn_subject")
COORD=$(realpath "$BUILD/vn-coord/vn_coord")
IMG=$(realpath "$BUILD/tools/vn_img")
PATH="$(dirname "$EXA"):$PATH"  # vn_img finds vn_exa on PATH
export PATH

WORK=$(mktemp -d /tmp/varnel-image-bench.XXXXXX)
MEM="$WORK/mem"
RESULTS="$WORK/results"
AGENT_PID=""
UUID=00000000-0000-4000-8000-0000000be7c6
BYTES=$((SIZE_MIB * 1048576))

# ---------------------------------------------------------------- clean-up

. bench/lib.sh

cleanup() {
    status=$?
    set +e
    trap - EXIT INT TERM
    if mounted "$WORK/mnt/bench/disk"; then
        "$EXA" umount -s bench -t disk >/dev/null 2>&1 || fusermount -u "$WORK/mnt/bench/disk"
    fi
    for job in $(ls /var/lib/varnel/image 2>/dev/null); do "$IMG" remove -n "$job" >/dev/null 2>&1; done
    stop_pid "$AGENT_PID"
    mounted "$MEM" && umount "$MEM"
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- helpers


# vn_img_job FORMAT COMPRESSION ROUND [SOURCE]: "ACQUIRE_S VERIFY_S JOB_S"
# of one job in the foreground; SOURCE false turns source verification off.
vn_img_job() {
    source=${4:-true}
    name="bench-$1-$2-$3-$source"
    cat > "$WORK/$name.json" <<EOF
{"ewf": {"case_number": "bench", "evidence_number": "1", "examiner_name": "bench", "unique_description": "benchmark image", "notes": ""},
 "varnel": {"username": "bench", "password": "$PASSWORD_OBF", "subject": "bench", "target": "disk"},
 "imager": {"hash": "md5 & sha1", "image_name": "$name", "image_path": "$MEM/out", "format": "$1", "compression": "$2", "verify_source": $source}}
EOF
    drop_caches
    t0=$(now)
    "$IMG" start -c "$WORK/$name.json" > "$WORK/$name.out" 2>&1 || {
        cat "$WORK/$name.out" "/var/lib/varnel/image/$name/log" >&2
        exit 1
    }
    j=$(since "$t0")
    log="/var/lib/varnel/image/$name/log"
    a=$(sed -n 's/.* Acquired [0-9]* bytes in \([0-9.]*\) s\./\1/p' "$log")
    v=$(sed -n 's/.* Read the evidence back in \([0-9.]*\) s\./\1/p' "$log")
    grep -q '^Verification: *verified$' "$MEM/out/$name.txt" || { echo "$name: not verified" >&2; exit 1; }
    if [ "$source" = true ]; then
        grep -q '^Source verification: *matches$' "$MEM/out/$name.txt" || {
            echo "$name: source not verified:" >&2
            grep '^Source' "$MEM/out/$name.txt" >&2
            exit 1
        }
    fi
    "$IMG" remove -n "$name" >/dev/null
    rm -f "$MEM/out/$name".*
    echo "$a $v $j"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ewfacquire_local() {  # seconds of one ewfacquire of the image file
    drop_caches
    t0=$(now)
    ewfacquire -u -q -c fast -d sha1 -C bench -D "benchmark image" -E 1 -e bench -N "" \
        -t "$MEM/out/local" "$MEM/disk.img" > "$WORK/ewfacquire.out" 2>&1 || {
        cat "$WORK/ewfacquire.out" >&2
        exit 1
    }
    t1=$(now)
    rm -f "$MEM/out/local".*
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

dd_md5_mount() {  # seconds of dd of the mounted target into md5sum
    drop_caches
    t0=$(now)
    dd if="$WORK/mnt/bench/disk/disk" bs=1M status=none | md5sum > "$WORK/dd.md5"
    t1=$(now)
    [ "$(cut -d' ' -f1 "$WORK/dd.md5")" = "$SOURCE_MD5" ] || { echo "dd | md5sum: wrong hash" >&2; exit 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# ---------------------------------------------------------------- set-up

mkdir -p "$MEM" "$WORK/mnt"
mount -t tmpfs -o size=$((3 * SIZE_MIB + 256))m bench-image "$MEM"
mkdir -p "$MEM/out"
half=$((SIZE_MIB / 2)); quarter=$((SIZE_MIB / 4)); rest=$((SIZE_MIB - half - quarter))
{
    head -c $((half * 1048576)) /dev/urandom
    head -c $((quarter * 1048576)) /dev/zero
    head -c $((rest * 786432)) /dev/urandom | base64 -w 76 | head -c $((rest * 1048576))
} > "$MEM/disk.img"
[ "$(stat -c %s "$MEM/disk.img")" = "$BYTES" ] || { echo "image has the wrong size" >&2; exit 1; }
SOURCE_MD5=$(md5sum "$MEM/disk.img" | cut -d' ' -f1)

serve_image "$MEM/disk.img" "$SIZE_MIB" "$UUID"
PASSWORD_OBF=$(sed -n 's/.*"password": *"\([^"]*\)".*/\1/p' /var/lib/varnel/config)

# ---------------------------------------------------------------- runs

echo "Imaging benchmark: a $SIZE_MIB MiB image (1/2 random, 1/4 zeros, 1/4 base64 text) in memory," \
    "everything on loopback, $ROUNDS rounds (median kept)"
echo "$(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$(ewfacquire -V 2>&1 | head -n 1)"
: > "$RESULTS"
round=1
while [ "$round" -le "$ROUNDS" ]; do
    set -- $(vn_img_job e01 fast "$round"); e01=$1; e01v=$2; e01j=$3
    set -- $(vn_img_job e01 fast "$round" false); e01s=$1; e01sv=$2; e01sj=$3
    set -- $(vn_img_job e01 none "$round"); e01n=$1; e01nv=$2
    set -- $(vn_img_job raw fast "$round"); raw=$1; rawv=$2; rawj=$3
    set -- $(vn_img_job raw fast "$round" false); raws=$1; rawsv=$2; rawsj=$3
    local_s=$(ewfacquire_local)
    "$EXA" mount -s bench -t disk -m "$WORK/mnt" -d >/dev/null
    dd_s=$(dd_md5_mount)
    "$EXA" umount -s bench -t disk >/dev/null
    echo "e01 $(mbps "$e01") $(mbps "$e01v")" >> "$RESULTS"
    echo "e01-nosrc $(mbps "$e01s") $(mbps "$e01sv")" >> "$RESULTS"
    echo "raw-nosrc $(mbps "$raws") $(mbps "$rawsv")" >> "$RESULTS"
    echo "src-e01 $(ratio "$e01j" "$e01sj") -" >> "$RESULTS"
    echo "src-raw $(ratio "$rawj" "$rawsj") -" >> "$RESULTS"
    echo "e01-none $(mbps "$e01n") $(mbps "$e01nv")" >> "$RESULTS"
    echo "raw $(mbps "$raw") $(mbps "$rawv")" >> "$RESULTS"
    echo "ewfacquire $(mbps "$local_s") -" >> "$RESULTS"
    echo "dd|md5sum $(mbps "$dd_s") -" >> "$RESULTS"
    echo "  round $round: e01 $(mbps "$e01") MB/s (verify $(mbps "$e01v")), e01-none $(mbps "$e01n") MB/s" \
        "(verify $(mbps "$e01nv")), raw $(mbps "$raw") MB/s" \
        "(verify $(mbps "$rawv")), ewfacquire $(mbps "$local_s") MB/s, dd|md5sum $(mbps "$dd_s") MB/s;" \
        "e01/raw $(awk -v a="$e01" -v b="$raw" 'BEGIN { printf "%.2f", b / a }')x," \
        "load average $(cut -d' ' -f1 /proc/loadavg)"
    echo "    job with/without source verification: e01 ${e01j}/${e01sj} s = $(ratio "$e01j" "$e01sj")x," \
        "raw ${rawj}/${rawsj} s = $(ratio "$rawj" "$rawsj")x" \
        "(acquisition e01-nosrc $(mbps "$e01s") MB/s, raw-nosrc $(mbps "$raws") MB/s)"
    round=$((round + 1))
done

# ---------------------------------------------------------------- table

echo
awk '
    { v[$1, ++n[$1]] = $2; w[$1, n[$1]] = $3 }
    function median(way, col,   i, j, t, a, k) {
        k = n[way]
        for (i = 1; i <= k; i++) a[i] = (col == 2) ? v[way, i] : w[way, i]
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((k + 1) / 2)]
    }
    function ratio(a, b) { return (b + 0 > 0) ? sprintf("%.2fx", a / b) : "-" }
    END {
        e = median("e01", 2); en = median("e01-none", 2); r = median("raw", 2); l = median("ewfacquire", 2); d = median("dd|md5sum", 2)
        printf "| way | MB/s | vs raw through the mount | vs ewfacquire (local) | vs dd\\|md5sum | read-back MB/s |\n"
        printf "|---|---|---|---|---|---|\n"
        printf "| vn_img E01, fast compression | %s | %s | %s | %s | %s |\n", e, ratio(e, r), ratio(e, l), ratio(e, d), median("e01", 3)
        es = median("e01-nosrc", 2); rs = median("raw-nosrc", 2)
        printf "| vn_img E01, fast compression, no source verification | %s | %s | %s | %s | %s |\n", es, ratio(es, r), ratio(es, l), ratio(es, d), median("e01-nosrc", 3)
        printf "| vn_img E01, no compression | %s | %s | %s | %s | %s |\n", en, ratio(en, r), ratio(en, l), ratio(en, d), median("e01-none", 3)
        printf "| vn_img raw | %s | %s | %s | %s | %s |\n", r, ratio(r, r), ratio(r, l), ratio(r, d), median("raw", 3)
        printf "| vn_img raw, no source verification | %s | %s | %s | %s | %s |\n", rs, ratio(rs, r), ratio(rs, l), ratio(rs, d), median("raw-nosrc", 3)
        printf "| ewfacquire from the file | %s | %s | %s | %s | - |\n", l, ratio(l, r), ratio(l, l), ratio(l, d)
        printf "| dd \\| md5sum through the mount | %s | %s | %s | %s | - |\n", d, ratio(d, r), ratio(d, l), ratio(d, d)
        printf "\nBars:\n  E01 through the mount >= 0.7x raw through the mount: %s (%s)\n", (e >= 0.7 * r) ? "met" : "MISSED", ratio(e, r)
        se = median("src-e01", 2); sr = median("src-raw", 2)
        printf "  source verification adds <= 15%% to a job (job time with / without, same round, median):\n"
        printf "    E01 %.2fx: %s; raw %.2fx: %s\n", se, (se <= 1.15) ? "met" : "MISSED", sr, (sr <= 1.15) ? "met" : "MISSED"
    }' "$RESULTS"
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
