#!/usr/bin/env bash
# Benchmark suite: voq against Unix compress (the same LZW code stream),
# and against what a user would pick instead for the same job: zip, tar
# with gzip, and gzip.
#
#   bench/run.sh [--quick] [--dir DIR] [--rounds N] [--out FILE] [--no-micro]
#                [--report-only]
#
# Builds the release preset if needed, makes a deterministic corpus in DIR
# (default /tmp/voq-bench, or /tmp/voq-bench-quick with --quick; kept and
# reused between runs), checks that voq gives every file back, then times
# every command with hyperfine in N interleaved rounds (every command once
# per round, after one warm-up round, default 5), and writes a summary of
# the targets (FILE, default bench/results.md; DIR/results.md with --quick)
# and the whole report beside it (FILE with -detail before .md). A full
# run into the default FILE also puts the summary into README.md, between
# its "bench:begin" and "bench:end" lines.
# --report-only writes the reports again from the last run's saved figures.
# Besides the timings it measures recovery from damage (bench/recovery.cpp:
# 1,800 damaged archives through voq x) and shows it beside them.
#
# Corpus (--quick: 4 MiB inputs and 2,000 small files):
#   text.c      32 MiB of C and C++ headers from /usr/include, sorted by path
#   libs.so     32 MiB of shared libraries from /usr/lib/x86_64-linux-gnu,
#               sorted by name
#   runs.dat    32 MiB of data with long runs (generated)
#   random.bin  32 MiB of incompressible bytes (generated)
#   mixed       the four files above together
#   small/      20,000 small text files of 64 to 4,096 bytes (generated)
#   pieces/     5,000 files of 128 to 16,384 bytes, pieces of text.c and
#               libs.so (--quick: 1,000): the many-small-files jobs, against
#               their floors (what the file system and the coding cost with
#               no per-member work: tar of the files plus voq of their
#               concatenation as one file)
#   medium/     300 files of 10 KB to 1 MB (log-uniform; --quick: 40),
#               slices of text.c, libs.so and runs.dat
# Workers: voq a, t and x on small/, medium/ and one large member (text.c)
# with VOQ_JOBS=1 and VOQ_JOBS=2 in the same rounds, their ratio against
# its limit, and the peak memory with 1, 2 and 8 workers; the archives
# made with 1, 2 and 8 workers must be identical.
# The files taken from the system depend on what is installed; the report
# lists a checksum of each input so that runs can be compared.

set -euo pipefail

# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------

QUICK=0
DIR=""
ROUNDS=5
OUT=""
MICRO=1
REPORT_ONLY=0
while [[ $# -gt 0 ]]; do
    case "$1" in
    --quick) QUICK=1 ;;
    --dir) DIR="$2"; shift ;;
    --rounds) ROUNDS="$2"; shift ;;
    --out) OUT="$2"; shift ;;
    --no-micro) MICRO=0 ;;
    --report-only) REPORT_ONLY=1 ;;
    -h | --help) sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

REPO=$(cd "$(dirname "$0")/.." && pwd)
MIB=$((1024 * 1024))
if [[ $QUICK == 1 ]]; then
    SIZE=$((4 * MIB)); SMALL=2000; PIECES=1000; MEDIUM=40
    DIR=${DIR:-/tmp/voq-bench-quick}; OUT=${OUT:-$DIR/results.md}
else
    SIZE=$((32 * MIB)); SMALL=20000; PIECES=5000; MEDIUM=300
    DIR=${DIR:-/tmp/voq-bench}; OUT=${OUT:-$REPO/bench/results.md}
fi
HALF=$((SIZE / 2)); SMALL_HALF=$((SMALL / 2))
case "$DIR" in "$REPO"/*) echo "run.sh: the corpus must lie outside the repository" >&2; exit 2 ;; esac

say() { printf '\n== %s\n' "$*" >&2; }
START_SECONDS=$SECONDS
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------------------
# Places and sets
# ---------------------------------------------------------------------------

C=$DIR/corpus        # inputs, kept between runs
W=$DIR/work          # outputs of the timed commands
J=$DIR/json          # hyperfine exports of this run
STAMP="corpus v4 size=$SIZE small=$SMALL pieces=$PIECES medium=$MEDIUM"

# The sets: a name, and the files of the set (names relative to $C).
# voq cuts an archive's name to the 8.3 form, so the archives are named
# after a short form of the set's name.
SETS=(mixed text libs runs random small)
declare -A SHORT=([mixed]=mix [text]=txt [libs]=lib [runs]=run [random]=rnd [small]=sml)
declare -A SET_FILES=([mixed]="text.c libs.so runs.dat random.bin" [text]=text.c [libs]=libs.so
    [runs]=runs.dat [random]=random.bin [small]="")
# The sets of the workers' timings: their directories, the names given to
# voq a (none: every file of the directory), and the set whose zip, tar
# and gzip timings stand beside them.
WORKER_SETS=(small medium large)
declare -A WORKER_DIR=([small]=$C/small [medium]=$C/medium [large]=$C)
declare -A WORKER_IN=([small]="" [medium]="" [large]=text.c)
declare -A WORKER_PEER=([small]=small [medium]=medium [large]=text)
set_bytes() {
    local f total=0
    if [[ $1 == small ]]; then
        du -sb --apparent-size "$C/small" | cut -f1
        return
    fi
    for f in ${SET_FILES[$1]}; do total=$((total + $(stat -c %s "$C/$f"))); done
    echo $total
}

# ---------------------------------------------------------------------------
# Commands of one set: "inputs" for the adders, "Z inputs" for compress -d
# ---------------------------------------------------------------------------

# The arguments that name the inputs of set $1, relative to the directory
# the command runs in: for voq (which finds every file of the directory
# itself when given no name) and for the other programs (a shell pattern).
voq_inputs() { echo "${SET_FILES[$1]}"; }
peer_inputs() {
    if [[ $1 == small ]]; then echo "*"; else echo "${SET_FILES[$1]}"; fi
}
# The .Z files of set $1 made with $2 bits.
set_z_inputs() {
    local f out=""
    if [[ $1 == small ]]; then echo "*.Z"; return; fi
    for f in ${SET_FILES[$1]}; do out+="$f.b$2.Z "; done
    echo "${out% }"
}
set_dir() { if [[ $1 == small ]]; then echo "$C/small"; else echo "$C"; fi; }
set_z_dir() { if [[ $1 == small ]]; then echo "$C/small-b$2"; else echo "$C"; fi; }

# ---------------------------------------------------------------------------
# Measurement (--report-only skips it and reads what the last run saved)
# ---------------------------------------------------------------------------

if [[ $REPORT_ONLY == 0 ]]; then

# ---------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------

# command -> Debian package
declare -A PACKAGE=([hyperfine]=hyperfine [compress]=ncompress [gzip]=gzip [zip]=zip [unzip]=unzip
    [tar]=tar [zstd]=zstd [/usr/bin/time]=time [jq]=jq [cmake]=cmake [sha256sum]=coreutils)
missing=()
for tool in "${!PACKAGE[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("${PACKAGE[$tool]}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        say "installing missing packages: ${missing[*]}"
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
    else
        echo "run.sh: missing packages: ${missing[*]} (install them with apt-get)" >&2
        exit 1
    fi
fi

# ---------------------------------------------------------------------------
# Build
# ---------------------------------------------------------------------------

say "building the release preset"
BUILD=$REPO/build/release
# What the timed binary is built from, taken now: the sources may change
# while the run goes on.
BUILT_FROM="$(git -C "$REPO" rev-parse --short HEAD)$(git -C "$REPO" diff --quiet HEAD -- src 2>/dev/null ||
    echo ' (src/ modified)')"
(
    cd "$REPO"
    [[ -f $BUILD/CMakeCache.txt ]] || cmake --preset release >&2
    targets=(voq voq_corpus voq_recovery)
    [[ $MICRO == 1 ]] && grep -q '^benchmark_DIR:PATH=/' "$BUILD/CMakeCache.txt" && targets+=(voq_micro)
    cmake --build --preset release --target "${targets[@]}" >&2
)
VOQ=$BUILD/voq
CORPUS_TOOL=$BUILD/bench/voq_corpus

# ---------------------------------------------------------------------------
# Corpus
# ---------------------------------------------------------------------------


# First BYTES bytes of the named files, in order, into OUT.
concat_files() {
    local out=$1 bytes=$2; shift 2
    # head closes the pipe early; the writer's SIGPIPE is expected.
    { xargs -0 cat 2>/dev/null || true; } < <(printf '%s\0' "$@") | head -c "$bytes" > "$out"
    [[ $(stat -c %s "$out") == "$bytes" ]] || { echo "run.sh: not enough data for $out" >&2; exit 1; }
}

make_corpus() {
    say "making the corpus in $C"
    rm -rf "$C"; mkdir -p "$C"
    local -a files
    mapfile -t files < <(find /usr/include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' \) | LC_ALL=C sort)
    concat_files "$C/text.c" "$SIZE" "${files[@]}"
    mapfile -t files < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort)
    concat_files "$C/libs.so" "$SIZE" "${files[@]}"
    "$CORPUS_TOOL" runs "$C/runs.dat" "$SIZE" 1
    "$CORPUS_TOOL" random "$C/random.bin" "$SIZE" 2
    head -c "$HALF" "$C/text.c" > "$C/half.c"
    "$CORPUS_TOOL" small "$C/small" "$SMALL" "$C/text.c" 3
    # Subsets of the small files (hard links): half of them, and 1,000 and
    # 2,000 of them for the archives of the member-count growth test.
    local sub n
    for sub in half:$SMALL_HALF 1k:1000 2k:2000; do
        n=${sub#*:}; mkdir "$C/small-${sub%%:*}"
        (cd "$C/small" && printf 'S%07d.TXT\0' $(seq 0 $((n - 1))) | xargs -0 ln -t "../small-${sub%%:*}")
    done
    # compress's own outputs, as inputs of compress -d.
    local bits f
    for bits in 12 13; do
        for f in text.c libs.so runs.dat random.bin; do compress -b $bits -c "$C/$f" > "$C/$f.b$bits.Z"; done
        cp -r "$C/small" "$C/small-b$bits"
        (cd "$C/small-b$bits" && find . -name '*.TXT' -print0 | xargs -0 compress -f -b $bits)
    done
    (cd "$C" && sha256sum text.c libs.so runs.dat random.bin > sums && find small -type f | LC_ALL=C sort | xargs cat | sha256sum | sed 's/-$/small\//' >> sums)
    # The many small files, their concatenation as one file, and their tar.
    "$CORPUS_TOOL" pieces "$C/pieces" "$PIECES" 4 "$C/text.c" "$C/libs.so"
    mkdir "$C/pieces-one"
    (cd "$C/pieces" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cat > "$C/pieces-one/ALL.DAT")
    (cd "$C/pieces" && tar cf "$C/pieces.tar" .)
    # Files of 10 KB to 1 MB (log-uniform), slices of the inputs above:
    # many members, each worth handing to a worker.
    mkdir "$C/medium"
    local name src off len
    awk -v n="$MEDIUM" -v size="$SIZE" 'BEGIN {
            srand(5)
            for (i = 0; i < n; i++) {
                len = int(10000 * exp(rand() * log(100))); src = int(rand() * 3)
                printf "M%07d.DAT %d %d %d\n", i, src, int(rand() * (size - len)), len
            } }' |
        while read -r name src off len; do
            f=text.c; [[ $src == 1 ]] && f=libs.so; [[ $src == 2 ]] && f=runs.dat
            dd if="$C/$f" of="$C/medium/$name" iflag=skip_bytes,count_bytes skip="$off" count="$len" status=none
        done
    (cd "$C" && find medium -type f | LC_ALL=C sort | xargs cat | sha256sum | sed 's/-$/medium\//' >> sums)
    echo "$STAMP" > "$C/stamp"
}

if [[ ! -f $C/stamp || $(cat "$C/stamp") != "$STAMP" ]]; then make_corpus; fi
rm -rf "$W" "$J"; mkdir -p "$W" "$J"
# ---------------------------------------------------------------------------
# Round trips: the timings mean nothing unless voq gives the files back
# ---------------------------------------------------------------------------

declare -A SIZES
FAILURES=()
say "checking round trips and measuring sizes"
for set in "${SETS[@]}"; do
    in=$(voq_inputs "$set"); pin=$(peer_inputs "$set"); dir=$(set_dir "$set")
    for variant in a aq; do
        arc=$W/${SHORT[$set]}-$variant.voq
        rm -f "$arc"
        # shellcheck disable=SC2086
        (cd "$dir" && "$VOQ" ${variant/a/an} "$arc" $in) > /dev/null || FAILURES+=("voq $variant $set: exit $?")
        [[ -f $arc ]] || FAILURES+=("voq $variant $set: no archive $arc")
        SIZES["$set:voq $variant"]=$(stat -c %s "$arc" 2>/dev/null || echo 0)
        rm -rf "$W/check" && mkdir "$W/check"
        (cd "$W/check" && "$VOQ" xn "$arc") > /dev/null || FAILURES+=("voq x of the $variant archive, $set: exit $?")
        "$VOQ" t "$arc" > /dev/null || FAILURES+=("voq t of the $variant archive, $set: exit $?")
        if [[ $set == small ]]; then
            diff -r -q "$C/small" "$W/check" > /dev/null || FAILURES+=("voq $variant $set: extracted files differ")
        else
            for f in ${SET_FILES[$set]}; do
                cmp -s "$C/$f" "$W/check/$f" || FAILURES+=("voq $variant $set: $f differs after extraction")
            done
        fi
    done
    # shellcheck disable=SC2086
    SIZES["$set:compress -b 12"]=$(cd "$dir" && compress -b 12 -c $pin | wc -c)
    # shellcheck disable=SC2086
    SIZES["$set:compress -b 13"]=$(cd "$dir" && compress -b 13 -c $pin | wc -c)
    # shellcheck disable=SC2086
    SIZES["$set:gzip -c"]=$(cd "$dir" && gzip -c $pin | wc -c)
    # shellcheck disable=SC2086
    SIZES["$set:tar czf"]=$(cd "$dir" && tar czf - $pin | wc -c)
    # shellcheck disable=SC2086
    (cd "$dir" && rm -f "$W/size.zip" && zip -q -r "$W/size.zip" $pin)
    SIZES["$set:zip -q -r"]=$(stat -c %s "$W/size.zip")
    SIZES["$set:input"]=$(set_bytes "$set")
done
rm -rf "$W/check" && mkdir "$W/check"
(cd "$C/pieces" && "$VOQ" an "$W/check.voq") > /dev/null || FAILURES+=("voq a of the pieces: exit $?")
(cd "$W/check" && "$VOQ" xn "$W/check.voq") > /dev/null || FAILURES+=("voq x of the pieces: exit $?")
diff -r -q "$C/pieces" "$W/check" > /dev/null || FAILURES+=("voq a, pieces: extracted files differ")
(cd "$W/check" && "$VOQ" xno "$W/check.voq") > /dev/null || FAILURES+=("voq xo of the pieces: exit $?")
diff -r -q "$C/pieces" "$W/check" > /dev/null || FAILURES+=("voq xo, pieces: replaced files differ")
SIZES["pieces:input"]=$(du -sb --apparent-size "$C/pieces" | cut -f1)
# Workers change nothing: the same archive and the same files back with
# 1, 2 and 8 of them.
for set in small medium; do
    for n in 1 2 8; do
        rm -f "$W/w$n.voq"
        (cd "$C/$set" && VOQ_JOBS=$n "$VOQ" an "$W/w$n.voq") > /dev/null || FAILURES+=("VOQ_JOBS=$n voq a, $set: exit $?")
        [[ $n == 1 ]] || cmp -s "$W/w1.voq" "$W/w$n.voq" || FAILURES+=("voq a, $set: the archive of $n workers differs from that of 1")
        rm -rf "$W/check" && mkdir "$W/check"
        (cd "$W/check" && VOQ_JOBS=$n "$VOQ" xn "$W/w1.voq") > /dev/null || FAILURES+=("VOQ_JOBS=$n voq x, $set: exit $?")
        diff -r -q "$C/$set" "$W/check" > /dev/null || FAILURES+=("VOQ_JOBS=$n voq x, $set: extracted files differ")
    done
    rm -f "$W"/w?.voq
done
SIZES["medium:input"]=$(du -sb --apparent-size "$C/medium" | cut -f1)
rm -rf "$W/check" "$W/size.zip" "$W"/*.voq
if [[ ${#FAILURES[@]} -gt 0 ]]; then
    printf 'run.sh: ROUND TRIP FAILURE: %s\n' "${FAILURES[@]}" >&2
fi

# ---------------------------------------------------------------------------
# Timing: interleaved rounds of hyperfine
# ---------------------------------------------------------------------------

# Commands of the timed groups: name, command and prepare command, in
# three parallel lists. Every prepare command also reads the inputs of its
# command once: the page cache here does not keep files for long, and a
# command that had to wait for the disk would measure the disk.
declare -a G_NAMES G_CMDS G_PREPS
add_cmd() { G_NAMES+=("$1"); G_CMDS+=("$2"); G_PREPS+=("${3:-true}"); }
ZSTD2="zstd -T2"
warm() { echo "cat $* > /dev/null"; }

for set in "${SETS[@]}"; do
    in=$(voq_inputs "$set"); pin=$(peer_inputs "$set"); dir=$(set_dir "$set")
    a=$W/${SHORT[$set]}-a.voq; aq=$W/${SHORT[$set]}-aq.voq; x=$W/$set-x
    w="cd $dir && $(warm "$pin")"
    add_cmd "$set: voq a" "cd $dir && $VOQ an $a $in" "rm -f $a; $w"
    add_cmd "$set: compress -b 12" "cd $dir && compress -b 12 -c $pin > $W/$set.b12.Z" "rm -f $W/$set.b12.Z; $w"
    add_cmd "$set: voq aq" "cd $dir && $VOQ anq $aq $in" "rm -f $aq; $w"
    add_cmd "$set: compress -b 13" "cd $dir && compress -b 13 -c $pin > $W/$set.b13.Z" "rm -f $W/$set.b13.Z; $w"
    # What a user would pick instead: the same files into one zip file, one
    # gzip-compressed tar file, or (one stream per file) gzip; and back.
    add_cmd "$set: zip -q -r" "cd $dir && zip -q -r $W/$set.zip $pin" "rm -f $W/$set.zip; $w"
    add_cmd "$set: tar czf" "cd $dir && tar czf $W/$set.tgz $pin" "rm -f $W/$set.tgz; $w"
    add_cmd "$set: gzip -c" "cd $dir && gzip -c $pin > $W/$set.gz" "rm -f $W/$set.gz; $w"
    add_cmd "$set: unzip -q" "cd $x-unzip && unzip -q $W/$set.zip" "rm -rf $x-unzip && mkdir $x-unzip && $(warm "$W/$set.zip")"
    add_cmd "$set: tar xzf" "cd $x-tar && tar xzf $W/$set.tgz" "rm -rf $x-tar && mkdir $x-tar && $(warm "$W/$set.tgz")"
    add_cmd "$set: gzip -d -c" "gzip -d -c $W/$set.gz > $W/$set.gz.out" "rm -f $W/$set.gz.out; $(warm "$W/$set.gz")"
    # The fastest common choice on two cores: tar with zstd on two threads.
    add_cmd "$set: tar zstd cf" "cd $dir && tar -I '$ZSTD2' -cf $W/$set.tzst $pin" "rm -f $W/$set.tzst; $w"
    add_cmd "$set: tar zstd xf" "cd $x-tzst && tar -I '$ZSTD2' -xf $W/$set.tzst" \
        "rm -rf $x-tzst && mkdir $x-tzst && $(warm "$W/$set.tzst")"
    add_cmd "$set: zstd -t" "$ZSTD2 -q -t $W/$set.tzst" "$(warm "$W/$set.tzst")"
    # The archives made by the add commands above (the first round makes
    # them before any extraction runs).
    for bits in 12 13; do
        arc=$a; [[ $bits == 13 ]] && arc=$aq
        zdir=$(set_z_dir "$set" $bits); zin=$(set_z_inputs "$set" $bits)
        add_cmd "$set: voq x b$bits" "cd $x && $VOQ xn $arc" "rm -rf $x && mkdir $x && $(warm "$arc")"
        add_cmd "$set: compress -d b$bits" "cd $zdir && compress -d -c $zin > $W/$set.out" \
            "rm -f $W/$set.out; cd $zdir && $(warm "$zin")"
        add_cmd "$set: voq t b$bits" "$VOQ t $arc > /dev/null" "$(warm "$arc")"
        add_cmd "$set: compress -d b$bits >null" "cd $zdir && compress -d -c $zin > /dev/null" \
            "cd $zdir && $(warm "$zin")"
    done
done

# Many small files, each job beside its floor: adding (tar cf of the files,
# voq a of their concatenation), extracting into an empty directory (tar
# xf, voq x of the one-file archive) and over the files already there
# (tar xf, voq xo of the one-file archive over its file). The archives are
# made by the first commands of the round.
P=$C/pieces; PW="cd $P && $(warm "*")"
add_cmd "pieces: voq a" "cd $P && $VOQ an $W/pcs.voq" "rm -f $W/pcs.voq; $PW"
add_cmd "pieces: tar cf" "cd $P && tar cf $W/pcs.tar ." "rm -f $W/pcs.tar; $PW"
add_cmd "pieces: voq a one" "cd $C/pieces-one && $VOQ an $W/pcs1.voq ALL.DAT" \
    "rm -f $W/pcs1.voq; $(warm "$C/pieces-one/ALL.DAT")"
add_cmd "pieces: voq x" "cd $W/px && $VOQ xn $W/pcs.voq" "rm -rf $W/px && mkdir $W/px && $(warm "$W/pcs.voq")"
add_cmd "pieces: tar xf" "cd $W/pxt && tar xf $C/pieces.tar" "rm -rf $W/pxt && mkdir $W/pxt && $(warm "$C/pieces.tar")"
add_cmd "pieces: voq x one" "cd $W/px1 && $VOQ xn $W/pcs1.voq" "rm -rf $W/px1 && mkdir $W/px1 && $(warm "$W/pcs1.voq")"
# The files overwritten are on disk before each of these runs (tar xf
# leaves them in the page cache only, and overwriting a file that was never
# written back costs much less than overwriting one that was).
add_cmd "pieces: voq xo over" "cd $W/pxo && $VOQ xno $W/pcs.voq" \
    "[ -d $W/pxo ] || { mkdir $W/pxo && tar xf $C/pieces.tar -C $W/pxo; }; sync -f $W/pxo; $(warm "$W/pcs.voq")"
add_cmd "pieces: tar xf over" "cd $W/pxto && tar xf $C/pieces.tar" \
    "[ -d $W/pxto ] || { mkdir $W/pxto && tar xf $C/pieces.tar -C $W/pxto; }; sync -f $W/pxto; $(warm "$C/pieces.tar")"
add_cmd "pieces: voq xo one over" "cd $W/px1o && $VOQ xno $W/pcs1.voq" \
    "[ -d $W/px1o ] || { mkdir $W/px1o && cp $C/pieces-one/ALL.DAT $W/px1o; }; sync -f $W/px1o; $(warm "$W/pcs1.voq")"

# Workers: voq a, t and x with one worker and with two, in the same
# rounds, on many small members, on members of 10 KB to 1 MB and on one
# large member; beside them, zip, tar czf and gzip on the medium files (the
# small files and text.c have theirs above).
for set in "${WORKER_SETS[@]}"; do
    dir=${WORKER_DIR[$set]}; in=${WORKER_IN[$set]}
    for n in 1 2; do
        arc=$W/w$n${set:0:3}.voq; x=$W/wx$n-$set
        add_cmd "workers $n: $set: voq a" "cd $dir && VOQ_JOBS=$n $VOQ an $arc $in" \
            "rm -f $arc; cd $dir && $(warm "${in:-*}")"
        add_cmd "workers $n: $set: voq t" "VOQ_JOBS=$n $VOQ t $arc > /dev/null" "$(warm "$arc")"
        add_cmd "workers $n: $set: voq x" "cd $x && VOQ_JOBS=$n $VOQ xn $arc" \
            "rm -rf $x && mkdir $x && $(warm "$arc")"
    done
done
MW="cd $C/medium && $(warm "*")"
add_cmd "medium: zip -q -r" "cd $C/medium && zip -q -r $W/medium.zip ." "rm -f $W/medium.zip; $MW"
add_cmd "medium: tar czf" "cd $C/medium && tar czf $W/medium.tgz ." "rm -f $W/medium.tgz; $MW"
add_cmd "medium: gzip -c" "cd $C/medium && gzip -c * > $W/medium.gz" "rm -f $W/medium.gz; $MW"
add_cmd "medium: unzip -q" "cd $W/mx-unzip && unzip -q $W/medium.zip" \
    "rm -rf $W/mx-unzip && mkdir $W/mx-unzip && $(warm "$W/medium.zip")"
add_cmd "medium: tar xzf" "cd $W/mx-tar && tar xzf $W/medium.tgz" \
    "rm -rf $W/mx-tar && mkdir $W/mx-tar && $(warm "$W/medium.tgz")"
add_cmd "medium: gzip -d -c" "gzip -d -c $W/medium.gz > $W/medium.gz.out" "rm -f $W/medium.gz.out; $(warm "$W/medium.gz")"
add_cmd "medium: tar zstd cf" "cd $C/medium && tar -I '$ZSTD2' -cf $W/medium.tzst ." "rm -f $W/medium.tzst; $MW"
add_cmd "medium: tar zstd xf" "cd $W/mx-tzst && tar -I '$ZSTD2' -xf $W/medium.tzst" \
    "rm -rf $W/mx-tzst && mkdir $W/mx-tzst && $(warm "$W/medium.tzst")"
add_cmd "medium: zstd -t" "$ZSTD2 -q -t $W/medium.tzst" "$(warm "$W/medium.tzst")"

# Growth: twice the files, members and bytes.
for n in half full; do
    if [[ $n == half ]]; then src=$C/small-half; text=$C/half.c; else src=$C/small; text=$C/text.c; fi
    add_cmd "growth: voq a files $n" "cd $src && $VOQ an $W/g-$n.voq" "rm -f $W/g-$n.voq; cd $src && $(warm "*")"
    # Listing and extracting one member take milliseconds: each timed
    # command repeats them, so that a single preemption does not decide.
    add_cmd "growth: voq l files $n" "for i in 1 2 3 4 5; do $VOQ l $W/g-$n.voq > /dev/null; done" \
        "$(warm "$W/g-$n.voq")"
    add_cmd "growth: voq a bytes $n" "cd $C && $VOQ an $W/gt-$n.voq $(basename "$text")" \
        "rm -f $W/gt-$n.voq; $(warm "$text")"
    add_cmd "growth: voq x bytes $n" "cd $W/gx-$n && $VOQ xn $W/gt-$n.voq" \
        "rm -rf $W/gx-$n && mkdir $W/gx-$n && $(warm "$W/gt-$n.voq")"
done
for n in 1k 2k; do
    rm -f "$W/m-$n.voq"
    (cd "$C/small-$n" && "$VOQ" an "$W/m-$n.voq") > /dev/null
    add_cmd "growth: voq x member $n" \
        "cd $W/gm-$n && for i in \$(seq 20); do $VOQ xno $W/m-$n.voq S0000500.TXT; done" \
        "rm -rf $W/gm-$n && mkdir $W/gm-$n && $(warm "$W/m-$n.voq")"
done

# One hyperfine call per round runs every command once; round 0 warms up
# and makes the archives that the extraction commands read.
run_round() {
    local round=$1 i
    local -a args=(--runs 1 --style none -i --export-json "$J/round-$round.json")
    for i in "${!G_NAMES[@]}"; do
        args+=(--command-name "${G_NAMES[$i]}" --prepare "${G_PREPS[$i]}" "${G_CMDS[$i]}")
    done
    # Its warnings about very short commands go to the log.
    hyperfine "${args[@]}" > /dev/null 2> "$J/round-$round.log" || { cat "$J/round-$round.log" >&2; exit 1; }
}

say "timing ${#G_NAMES[@]} commands: 1 warm-up round and $ROUNDS timed rounds"
for ((r = 0; r <= ROUNDS; r++)); do
    run_round $r
    echo "   round $r done at $((SECONDS - START_SECONDS)) s" >&2
done
rm -f "$J/round-0.json"

# name <TAB> median <TAB> min <TAB> max <TAB> median user+system <TAB> worst exit code
# (with one run per round, a round's user and system times are that run's).
jq -r -s '
    def median: sort | if length % 2 == 1 then .[(length - 1) / 2]
                       else (.[length / 2 - 1] + .[length / 2]) / 2 end;
    [.[].results[]] | group_by(.command)[] |
    (map(.times[]) | sort) as $t |
    [ .[0].command, ($t | median), $t[0], $t[-1],
      (map(.user + .system) | median),
      (map(.exit_codes[]) | max) ] | @tsv' "$J"/round-*.json > "$J/summary.tsv"

declare -A MED MIN MAX CPU EXIT
while IFS=$'\t' read -r name med min max cpu code; do
    MED[$name]=$med; MIN[$name]=$min; MAX[$name]=$max; CPU[$name]=$cpu; EXIT[$name]=$code
done < "$J/summary.tsv"
for name in "${!EXIT[@]}"; do
    [[ ${EXIT[$name]} == 0 ]] || FAILURES+=("\`$name\` exited with ${EXIT[$name]}")
done

# ---------------------------------------------------------------------------
# Peak memory
# ---------------------------------------------------------------------------

say "measuring peak memory on the mixed set"
declare -A RSS
# Runs the command (words after the directory) in the directory, output
# discarded; prints its maximum resident set size in KiB. No shell stands
# between time and the program: a shell's own peak would be counted too.
peak_kib() {
    local dir=$1 log=$W/time.log
    shift
    (cd "$dir" && /usr/bin/time -v -o "$log" "$@" > /dev/null 2>&1) || true
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$log"
}
read -r -a in <<< "${SET_FILES[mixed]}"
read -r -a zin <<< "$(set_z_inputs mixed 12)"
rm -f "$W/mem-a.voq" "$W/mem-aq.voq"
rm -rf "$W/mem-x" && mkdir "$W/mem-x"
(cd "$C" && cat "${in[@]}" "${zin[@]}" > /dev/null)
RSS["voq (usage text only)"]=$(peak_kib "$W" "$VOQ")
RSS["voq a"]=$(peak_kib "$C" "$VOQ" an "$W/mem-a.voq" "${in[@]}")
RSS["voq aq"]=$(peak_kib "$C" "$VOQ" anq "$W/mem-aq.voq" "${in[@]}")
RSS["voq x"]=$(peak_kib "$W/mem-x" "$VOQ" xn "$W/mem-a.voq")
RSS["voq t"]=$(peak_kib "$W" "$VOQ" t "$W/mem-a.voq")
RSS["compress -b 12"]=$(peak_kib "$C" compress -b 12 -c "${in[@]}")
RSS["compress -b 13"]=$(peak_kib "$C" compress -b 13 -c "${in[@]}")
RSS["compress -d"]=$(peak_kib "$C" compress -d -c "${zin[@]}")
# With 1, 2 and 8 workers on the medium files.
for n in 1 2 8; do
    rm -f "$W/mem-w.voq"; rm -rf "$W/mem-x" && mkdir "$W/mem-x"
    RSS["workers $n: voq a"]=$(peak_kib "$C/medium" env VOQ_JOBS=$n "$VOQ" an "$W/mem-w.voq")
    RSS["workers $n: voq x"]=$(peak_kib "$W/mem-x" env VOQ_JOBS=$n "$VOQ" xn "$W/mem-w.voq")
    RSS["workers $n: voq t"]=$(peak_kib "$W" env VOQ_JOBS=$n "$VOQ" t "$W/mem-w.voq")
done
rm -rf "$W/mem-x" "$W"/mem-*.voq

# ---------------------------------------------------------------------------
# Microbenchmarks
# ---------------------------------------------------------------------------

MICRO_TSV=""
if [[ $MICRO == 1 && -x $BUILD/bench/voq_micro ]]; then
    say "microbenchmarks"
    VOQ_MICRO_TEXT=$C/text.c "$BUILD/bench/voq_micro" --benchmark_min_time=0.3 \
        --benchmark_format=json --benchmark_out="$J/micro.json" > /dev/null 2>&1 || true
    if [[ -s $J/micro.json ]]; then
        # One row per coder: name, then for each sample "MB/s (coded size)".
        MICRO_TSV=$(jq -r '
            [.benchmarks[] | {
                row: (.name | sub("^BM_"; "") | sub("/sample:[0-9]"; "") | sub("/method:"; ", method ")),
                sample: (.name | capture("sample:(?<k>[0-9])").k | tonumber),
                cell: (if .error_occurred then "error: \(.error_message)"
                       else (.bytes_per_second / 1e6 | floor | tostring) +
                            (((.label // "") | capture("coded (?<p>[0-9.]+%)") | " (\(.p))") // "")
                       end) }]
            | group_by(.row)[] | [.[0].row, (sort_by(.sample)[] | .cell)] | @tsv' "$J/micro.json" | LC_ALL=C sort)
    fi
fi

# ---------------------------------------------------------------------------
# Recovery from damage: 1,800 damaged archives through voq x
# ---------------------------------------------------------------------------

say "recovery from damaged archives"
RECOVERY=$("$BUILD/bench/voq_recovery" "$VOQ" 1800 1) || FAILURES+=("voq_recovery failed")
# Targets: at least 99.5% of the intact entries back, no file invented.
RECOVERY_ALL=$(grep '^| \*\*all' <<< "$RECOVERY" || true)
RECOVERED=$(awk -F'|' '{ gsub(/[* %]/, "", $5); print $5 }' <<< "$RECOVERY_ALL")
INVENTED=$(awk -F'|' '{ gsub(/[* ]/, "", $6); print $6 }' <<< "$RECOVERY_ALL")
awk -v r="${RECOVERED:-0}" 'BEGIN { exit !(r >= 99.5) }' || FAILURES+=("recovery: ${RECOVERED:-?}% of the intact entries, below 99.5%")
[[ ${INVENTED:-x} == 0 ]] || FAILURES+=("recovery: ${INVENTED:-?} files invented")
# Two to four damages in each of 400 archives: at least 99.99% back, none invented.
RECOVERY_MANY=$("$BUILD/bench/voq_recovery" "$VOQ" 400 1 many) || FAILURES+=("voq_recovery many failed")
RECOVERY_MANY_ALL=$(grep '^| \*\*all' <<< "$RECOVERY_MANY" || true)
RECOVERED_MANY=$(awk -F'|' '{ gsub(/[* %]/, "", $5); print $5 }' <<< "$RECOVERY_MANY_ALL")
INVENTED_MANY=$(awk -F'|' '{ gsub(/[* ]/, "", $6); print $6 }' <<< "$RECOVERY_MANY_ALL")
awk -v r="${RECOVERED_MANY:-0}" 'BEGIN { exit !(r >= 99.99) }' || FAILURES+=("recovery, 2-4 damages: ${RECOVERED_MANY:-?}% of the intact entries, below 99.99%")
[[ ${INVENTED_MANY:-x} == 0 ]] || FAILURES+=("recovery, 2-4 damages: ${INVENTED_MANY:-?} files invented")

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
RUN_SECONDS=$((SECONDS - START_SECONDS))
declare -p MED MIN MAX CPU EXIT SIZES RSS FAILURES MICRO_TSV RECOVERY RECOVERY_MANY LOAD_BEFORE LOAD_AFTER RUN_SECONDS ROUNDS \
    BUILT_FROM > "$J/state.sh"

else
    [[ -f $J/state.sh ]] || { echo "run.sh: no saved run in $J" >&2; exit 1; }
    # shellcheck disable=SC1091
    source "$J/state.sh"
fi  # measurement

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

fmt_s() { awk -v t="$1" 'BEGIN { if (t == "") print "n/a"; else if (t < 0.1) printf "%.1f ms", t * 1000; else printf "%.2f s", t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v limit="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (limit == "") print ""; else if (r <= limit) print "met"; else print "**missed**" }'; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN { if (t == "" || t == 0) print "n/a"; else printf "%.0f", b / t / 1e6 }'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.1f%%", 100 * a / b }'; }

# The lines that say how and where the figures were made.
provenance() {
    local mode="full (32 MiB inputs, $SMALL small files)"
    [[ $QUICK == 1 ]] && mode="quick (4 MiB inputs, $SMALL small files)"
    echo "Made by \`bench/run.sh$([[ $QUICK == 1 ]] && echo ' --quick')\` on $(date -u +%Y-%m-%d), commit ${BUILT_FROM:-unknown},"
    echo "$(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), load average $LOAD_BEFORE before the run and $LOAD_AFTER after it (1, 5 and 15 minutes)."
    echo "Mode: $mode; $ROUNDS timed rounds after one warm-up round, every command once per round;"
    echo "times are medians of wall-clock time; a ratio is voq's median over its peer's."
    echo
    if [[ ${#FAILURES[@]} -gt 0 ]]; then
        echo "**Failures:**"
        printf -- '- %s\n' "${FAILURES[@]}"
        echo
    fi
}

# Speed targets against compress: the largest ratio of medians allowed,
# by comparison and set; sets without a limit are shown for information.
declare -A LIMIT=(
    [a:mixed]=1.15 [a:text]=1.15 [a:libs]=1.20
    [aq:mixed]=1.10 [aq:text]=1.10 [aq:libs]=1.15
    [x:mixed]=0.50 [x:text]=0.50 [x:libs]=0.65
    [t:mixed]=0.45 [t:text]=0.45 [t:libs]=0.60)
LIMIT_SETS=(mixed text libs)

# The summary: every target in one small table, then voq against the
# programs a user would pick instead.
# shellcheck disable=SC2016  # backquotes here are markdown
summary() {
    echo "# VOQ benchmark results"
    echo
    provenance
    local set r row
    echo "| ratio of medians (wall-clock) | limit ($(IFS=/; echo "${LIMIT_SETS[*]}")) | $(printf '%s | ' "${SETS[@]}")"
    echo "|---|---:|$(printf -- '---:|%.0s' "${SETS[@]}")"
    summary_row() {  # label, limit key, voq's command, peer's command
        local limits=()
        for set in "${LIMIT_SETS[@]}"; do limits+=("${LIMIT[$2:$set]}"); done
        row="| $1 | $(IFS=/; echo "${limits[*]}") |"
        for set in "${SETS[@]}"; do
            r=$(ratio "${MED[$set: $3]:-}" "${MED[$set: $4]:-}")
            [[ -z ${LIMIT[$2:$set]:-} || $(verdict "$r" "${LIMIT[$2:$set]}") == met ]] || r="**$r**"
            row+=" $r |"
        done
        echo "$row"
    }
    summary_row '`voq a` / `compress -b 12 -c`' a "voq a" "compress -b 12"
    summary_row '`voq aq` / `compress -b 13 -c`' aq "voq aq" "compress -b 13"
    summary_row '`voq x` / `compress -d -c`' x "voq x b12" "compress -d b12"
    summary_row '`voq t` / `compress -d -c >/dev/null`' t "voq t b12" "compress -d b12 >null"
    echo
    pieces_floor() { awk -v a="${MED[pieces: $1]:-}" -v b="${MED[pieces: $2]:-}" 'BEGIN { if (a == "" || b == "") print ""; else print a + b }'; }
    local fa fx fo
    fa=$(pieces_floor "tar cf" "voq a one"); fx=$(pieces_floor "tar xf" "voq x one")
    fo=$(pieces_floor "tar xf over" "voq xo one over")
    echo "| many small files ($PIECES pieces, $(( ${SIZES[pieces:input]:-0} / 1000000 )) MB) | limit | ratio to the floor | voq | floor |"
    echo "|---|---:|---:|---:|---:|"
    r=$(ratio "${MED[pieces: voq a]:-}" "$fa")
    echo "| \`voq a\` / (\`tar cf\` + \`voq a\` of one file) | 1.15 | $r ($(verdict "$r" 1.15)) | $(fmt_s "${MED[pieces: voq a]:-}") | $(fmt_s "$fa") |"
    r=$(ratio "${MED[pieces: voq x]:-}" "$fx")
    echo "| \`voq x\` into an empty directory / (\`tar xf\` + \`voq x\` of one file) | 0.95 | $r ($(verdict "$r" 0.95)) | $(fmt_s "${MED[pieces: voq x]:-}") | $(fmt_s "$fx") |"
    r=$(ratio "${MED[pieces: voq xo over]:-}" "$fo")
    echo "| \`voq xo\` over the files / (\`tar xf\` over them + \`voq xo\` of one file) | – | $r | $(fmt_s "${MED[pieces: voq xo over]:-}") | $(fmt_s "$fo") |"
    echo
    echo "Sets: $((SIZE / MIB)) MiB each of C headers (text), shared libraries (libs), data with long runs (runs) and random bytes (random), the four together (mixed), and $SMALL small text files (small). Ratios above their limit are in bold; runs, random and small have none."
    echo
    echo "Against what a user would pick instead for the same job (below 1: voq is faster):"
    echo
    echo "| ratio of medians (wall-clock) | $(printf '%s | ' "${SETS[@]}")"
    echo "|---|$(printf -- '---:|%.0s' "${SETS[@]}")"
    other_row() {  # label, voq's command, other command
        row="| $1 |"
        for set in "${SETS[@]}"; do row+=" $(ratio "${MED[$set: $2]:-}" "${MED[$set: $3]:-}") |"; done
        echo "$row"
    }
    other_row '`voq a` / `zip -q -r`' "voq a" "zip -q -r"
    other_row '`voq a` / `tar czf`' "voq a" "tar czf"
    other_row '`voq a` / `gzip -c`' "voq a" "gzip -c"
    other_row '`voq x` / `unzip -q`' "voq x b12" "unzip -q"
    other_row '`voq x` / `tar xzf`' "voq x b12" "tar xzf"
    other_row '`voq x` / `gzip -d -c`' "voq x b12" "gzip -d -c"
    other_row '`voq a` / `tar --zstd -T2 -cf`' "voq a" "tar zstd cf"
    other_row '`voq x` / `tar --zstd -T2 -xf`' "voq x b12" "tar zstd xf"
    other_row '`voq t` / `zstd -t -T2`' "voq t b12" "zstd -t"
    echo
    echo "| output size, % of input | $(printf '%s | ' "${SETS[@]}")"
    echo "|---|$(printf -- '---:|%.0s' "${SETS[@]}")"
    local c
    for c in "voq a" "voq aq" "compress -b 12" "zip -q -r" "tar czf" "gzip -c"; do
        row="| \`$c\` |"
        for set in "${SETS[@]}"; do row+=" $(pct "${SIZES[$set:$c]:-0}" "${SIZES[$set:input]:-0}") |"; done
        echo "$row"
    done
    echo
    echo "| growth and memory | measured | limit |"
    echo "|---|---:|---:|"
    local what key half full
    for what in "voq a files:adding $SMALL files against $SMALL_HALF" "voq l files:listing $SMALL members against $SMALL_HALF" \
        "voq x member:extracting 1 member of 2,000 against 1 of 1,000" "voq a bytes:adding $((SIZE / MIB)) MiB of text against $((HALF / MIB))" \
        "voq x bytes:extracting $((SIZE / MIB)) MiB of text against $((HALF / MIB))"; do
        key=${what%%:*}
        if [[ $key == "voq x member" ]]; then half="growth: $key 1k"; full="growth: $key 2k"
        else half="growth: $key half"; full="growth: $key full"; fi
        r=$(ratio "${MED[$full]:-}" "${MED[$half]:-}")
        [[ $(verdict "$r" 2.2) == met ]] || r="**$r**"
        echo "| time ratio, ${what#*:} | $r | 2.2 |"
    done
    local name kib
    for name in "voq a" "voq aq" "voq x" "voq t"; do
        kib=${RSS[$name]:-}
        r=$(awk -v k="$kib" 'BEGIN { if (k == "") print "n/a"; else printf "%.2f", k / 1024 }')
        [[ $(verdict "$r" 3.9999) == met ]] || r="**$r**"
        echo "| peak memory of \`$name\` on the mixed set, MiB | $r | 4 |"
    done
    echo
    workers_table
    recovery_table
    echo "All timings, CPU-time ratios, sizes, the microbenchmarks and the corpus checksums: [$(basename "$DETAIL")]($(basename "$DETAIL"))."
}

# One worker and two side by side (the ratio against its limit: many
# members 0.60, one large member 1.02), what a user would pick instead,
# and the peak memory with 1, 2 and 8 workers against 4 MiB + 2 MiB per
# worker past the first.
# shellcheck disable=SC2016  # backquotes here are markdown
workers_table() {
    local set c r limit peer n kib bound
    echo "Workers (\`VOQ_JOBS\`): median wall-clock time with one worker and with two in the same rounds; small: $SMALL small files, medium: $MEDIUM files of 10 KB to 1 MB ($(( ${SIZES[medium:input]:-0} / 1000000 )) MB), large: one member of $((SIZE / MIB)) MiB (text.c). Peers pack or unpack the same files."
    echo
    echo "| command | set | 1 worker | 2 workers | 2 / 1 | limit | \`zip -q -r\` or \`unzip -q\` | \`tar czf\` or \`tar xzf\` | \`gzip -c\` or \`gzip -d -c\` | \`tar --zstd -T2\` (\`-cf\`, \`-xf\`; \`zstd -t -T2\`) | 2 workers / zstd |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for c in a t x; do
        for set in "${WORKER_SETS[@]}"; do
            limit=0.60; [[ $set == large ]] && limit=1.02
            r=$(ratio "${MED[workers 2: $set: voq $c]:-}" "${MED[workers 1: $set: voq $c]:-}")
            [[ $(verdict "$r" "$limit") == met || $r == n/a ]] || r="**$r**"
            peer=${WORKER_PEER[$set]}
            local p1="" p2="" p3="" zc="zstd -t"
            [[ $c == a ]] && zc="tar zstd cf"; [[ $c == x ]] && zc="tar zstd xf"
            if [[ $c == a ]]; then
                p1=$(fmt_s "${MED[$peer: zip -q -r]:-}"); p2=$(fmt_s "${MED[$peer: tar czf]:-}"); p3=$(fmt_s "${MED[$peer: gzip -c]:-}")
            elif [[ $c == x ]]; then
                p1=$(fmt_s "${MED[$peer: unzip -q]:-}"); p2=$(fmt_s "${MED[$peer: tar xzf]:-}"); p3=$(fmt_s "${MED[$peer: gzip -d -c]:-}")
            fi
            echo "| \`voq $c\` | $set | $(fmt_s "${MED[workers 1: $set: voq $c]:-}") | $(fmt_s "${MED[workers 2: $set: voq $c]:-}") | $r | $limit | $p1 | $p2 | $p3 | $(fmt_s "${MED[$peer: $zc]:-}") | $(ratio "${MED[workers 2: $set: voq $c]:-}" "${MED[$peer: $zc]:-}") |"
        done
    done
    echo
    echo "| peak memory on the medium files, MiB | 1 worker | 2 workers | 8 workers |"
    echo "|---|---:|---:|---:|"
    for c in a x t; do
        local row="| \`voq $c\` |"
        for n in 1 2 8; do
            kib=${RSS[workers $n: voq $c]:-}
            bound=$((4 + 2 * (n - 1)))
            r=$(awk -v k="$kib" 'BEGIN { if (k == "") print "n/a"; else printf "%.2f", k / 1024 }')
            [[ $(verdict "$r" "$bound") == met || $r == n/a ]] || r="**$r**"
            row+=" $r (limit $bound) |"
        done
        echo "$row"
    done
    echo
}

# What comes back from damaged archives (bench/recovery.cpp), beside the
# speed figures.
recovery_table() {
    [[ -n ${RECOVERY:-} ]] || return 0
    echo "Recovery from damage (\`voq_recovery\`): 1,800 archives of 24 entries (every method voq writes, half with a password), each damaged once, then \`voq xo\`; the share of the entries the damage left intact that came back byte for byte (target: at least 99.5%, and no file made under a name that was no entry's). \"Lost to a stop\": intact entries lost because the run ended at a member of unknown method or one that cannot be decoded (reading runs go on past both, so this stays 0)."
    echo
    echo "$RECOVERY"
    echo
    [[ -n ${RECOVERY_MANY:-} ]] || return 0
    echo "The same with two to four damages in each of 400 archives (\`voq_recovery VOQ 400 1 many\`), each damage after the first among the entries the ones before left intact (target: at least 99.99%, none invented):"
    echo
    echo "$RECOVERY_MANY"
    echo
}

# The whole report.
# shellcheck disable=SC2016  # backquotes here are markdown
report() {
    echo "# VOQ benchmark results in detail"
    echo
    provenance

    echo "## Targets"
    echo
    echo "| target | set | voq | peer | ratio | CPU ratio | limit | |"
    echo "|---|---|---:|---:|---:|---:|---:|---|"
    local set r
    target_row() {  # label, set, voq's key, peer's key, limit
        local r c
        r=$(ratio "${MED[$3]:-}" "${MED[$4]:-}")
        c=$(ratio "${CPU[$3]:-}" "${CPU[$4]:-}")
        echo "| $1 | $2 | $(fmt_s "${MED[$3]:-}") | $(fmt_s "${MED[$4]:-}") | $r | $c | $5 | $(verdict "$r" "$5") |"
    }
    for set in "${SETS[@]}"; do
        target_row '`voq a` / `compress -b 12 -c`' "$set" "$set: voq a" "$set: compress -b 12" "${LIMIT[a:$set]:-}"
    done
    for set in "${SETS[@]}"; do
        target_row '`voq aq` / `compress -b 13 -c`' "$set" "$set: voq aq" "$set: compress -b 13" "${LIMIT[aq:$set]:-}"
    done
    for set in "${SETS[@]}"; do
        target_row '`voq x` / `compress -d -c`' "$set" "$set: voq x b12" "$set: compress -d b12" "${LIMIT[x:$set]:-}"
    done
    for set in "${SETS[@]}"; do
        target_row '`voq t` / `compress -d -c >/dev/null`' "$set" "$set: voq t b12" "$set: compress -d b12 >null" "${LIMIT[t:$set]:-}"
    done
    local what
    for what in "voq a files:add $SMALL_HALF vs $SMALL files" "voq l files:list $SMALL_HALF vs $SMALL members" \
        "voq x member:extract 1 member of 1,000 vs 2,000" "voq a bytes:add $((HALF / MIB)) vs $((SIZE / MIB)) MiB of text" \
        "voq x bytes:extract $((HALF / MIB)) vs $((SIZE / MIB)) MiB of text"; do
        local key=${what%%:*} half full
        if [[ $key == "voq x member" ]]; then half="growth: $key 1k"; full="growth: $key 2k"
        else half="growth: $key half"; full="growth: $key full"; fi
        target_row "growth: ${what#*:}" "" "$full" "$half" 2.2
    done
    local name kib
    for name in "voq a" "voq aq" "voq x" "voq t"; do
        kib=${RSS[$name]:-}
        r=$(awk -v k="$kib" 'BEGIN { if (k == "") print "n/a"; else printf "%.2f", k / 1024 }')
        echo "| peak memory (max RSS, MiB): \`$name\` | mixed | $r | | | | 4 | $(verdict "$r" 3.9999) |"
    done
    echo
    echo "\"ratio\" divides the medians of wall-clock time, \"CPU ratio\" those of CPU time (user + system), which other work on the machine disturbs less. In the growth rows \"voq\" is the larger case and \"peer\" the smaller one."
    echo

    echo "## Workers"
    echo
    workers_table
    echo "## All timings"
    echo
    echo "Median wall-clock time (min to max over the rounds), throughput in MB/s of input (of output for x, t and -d), and median CPU time (user + system)."
    echo
    local cmd
    for set in "${SETS[@]}"; do
        local bytes=${SIZES[$set:input]}
        echo "### $set: $(awk -v b="$bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }')$([[ $set == small ]] && echo " in $SMALL files")"
        echo
        echo "| command | median | range | MB/s | CPU | vs peer | output size |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        for cmd in "voq a:compress -b 12" "compress -b 12:" "voq aq:compress -b 13" "compress -b 13:" \
            "zip -q -r:compress -b 12" "tar czf:compress -b 12" "gzip -c:compress -b 12" \
            "voq x b12:compress -d b12" "compress -d b12:" "voq t b12:compress -d b12 >null" "compress -d b12 >null:" \
            "unzip -q:compress -d b12" "tar xzf:compress -d b12" "gzip -d -c:compress -d b12" \
            "voq x b13:compress -d b13" "compress -d b13:" "voq t b13:compress -d b13 >null" "compress -d b13 >null:"; do
            local c=${cmd%%:*} peer=${cmd#*:} k="$set: ${cmd%%:*}" size=""
            case "$c" in
            "voq a") size=${SIZES[$set:voq a]} ;; "voq aq") size=${SIZES[$set:voq aq]} ;;
            "compress -b 12" | "compress -b 13" | "zip -q -r" | "tar czf" | "gzip -c") size=${SIZES[$set:$c]} ;;
            esac
            [[ -n $size ]] && size="$size ($(pct "$size" "$bytes"))"
            local vs=""
            [[ -n $peer ]] && vs=$(ratio "${MED[$k]:-}" "${MED[$set: $peer]:-}")
            echo "| $c | $(fmt_s "${MED[$k]:-}") | $(fmt_s "${MIN[$k]:-}") – $(fmt_s "${MAX[$k]:-}") | $(mbps "$bytes" "${MED[$k]:-}") | $(fmt_s "${CPU[$k]:-}") | $vs | $size |"
        done
        echo
    done
    echo "\"x b12\" and \"t b12\" read the archive of \`voq a\` (crunched, 12 bits), \"x b13\" and \"t b13\" that of \`voq aq\` (squashed, 13 bits); \`compress -d\` reads the .Z file of the same bit count and writes to a file (to /dev/null for \">null\"). For the small files compress works on each file separately (one process, all files as arguments, one stream per file). \`zip -q -r\`, \`tar czf\` and \`gzip -c\` pack the same files as \`voq a\` (gzip into one output, a stream per file), and \`unzip -q\`, \`tar xzf\` and \`gzip -d -c\` unpack what they made."
    echo

    echo "### Growth"
    echo
    echo "| command | median | range |"
    echo "|---|---:|---:|"
    while read -r name; do
        echo "| ${name#growth: } | $(fmt_s "${MED[$name]}") | $(fmt_s "${MIN[$name]}") – $(fmt_s "${MAX[$name]}") |"
    done < <(printf '%s\n' "${!MED[@]}" | grep '^growth: ' | LC_ALL=C sort)
    echo
    echo "\"half\" and \"full\": $SMALL_HALF and $SMALL small files, or $((HALF / MIB)) and $((SIZE / MIB)) MiB of text; \"member 1k/2k\": one member (S0000500.TXT) out of an archive of 1,000 or 2,000, 20 times (overwriting, O switch); \"voq l\": 5 listings."
    echo

    echo "## Peak memory"
    echo
    echo "Maximum resident set size from \`/usr/bin/time -v\`, mixed set ($(awk -v b="${SIZES[mixed:input]}" 'BEGIN { printf "%.0f MiB", b / 1048576 }'))."
    echo
    echo "| command | max RSS |"
    echo "|---|---:|"
    for name in "voq (usage text only)" "voq a" "voq aq" "voq x" "voq t" "compress -b 12" "compress -b 13" "compress -d"; do
        echo "| $name | $(awk -v k="${RSS[$name]:-0}" 'BEGIN { printf "%.2f MiB", k / 1024 }') |"
    done
    echo

    if [[ -n $MICRO_TSV ]]; then
        echo "## Microbenchmarks (\`voq_micro\`)"
        echo
        echo "MB/s of each coder's input for encoders (the run-length form for squeeze and method 8), of its output for decoders, and in brackets the coded size as a share of that. Samples of 1 MiB: the first MiB of text.c, generated runs, random bytes. Decoders that deliver the file's bytes (rle_decode, decrunch) include the CRC and a write to /dev/null; unsqueeze and old_decrunch are the decoder alone."
        echo
        echo "| coder | text | runs | random |"
        echo "|---|---:|---:|---:|"
        while IFS=$'\t' read -r name c0 c1 c2; do
            echo "| $name | $c0 | $c1 | $c2 |"
        done <<< "$MICRO_TSV"
        echo
    fi

    echo "## Corpus"
    echo
    echo '```'
    cat "$C/sums"
    echo '```'
    echo
    echo "Whole run: $RUN_SECONDS s."
}

DETAIL=${OUT%.md}-detail.md
summary > "$OUT"
report > "$DETAIL"
say "report written to $OUT and $DETAIL"

# The README shows the summary of the last full run, between its marker
# lines; the link to the detail gets the path from the README's place.
README=$REPO/README.md
if [[ $OUT == "$REPO/bench/results.md" ]] && grep -q '^<!-- bench:begin' "$README" && grep -q '^<!-- bench:end' "$README"; then
    tail -n +3 "$OUT" | sed 's|(results-detail\.md)|(bench/results-detail.md)|; s|\[results-detail\.md\]|[bench/results-detail.md]|' > "$W/readme-table.md"
    awk -v table="$W/readme-table.md" '
        /^<!-- bench:begin/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
        /^<!-- bench:end/ { skip = 0 }
        !skip' "$README" > "$W/README.md"
    cat "$W/README.md" > "$README"
    say "benchmark table in README.md updated"
fi
cat "$OUT" >&2
[[ ${#FAILURES[@]} -eq 0 ]] || { printf 'FAILURE: %s\n' "${FAILURES[@]}" >&2; exit 1; }
