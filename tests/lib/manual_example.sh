#!/bin/sh
# Compiles the example of voq.3 against the built static library, runs it
# on an archive the built program made, and compares its output.
# Usage: manual_example.sh VOQ_3 INCLUDE_DIR LIBVOQ_A VOQ [SANITIZER_FLAGS]
# (the flags the library was built with, for a sanitized build)
page=$1
include=$2
library=$3
voq=$4
sanitize=$5
cc=${CC:-cc}
command -v "$cc" >/dev/null 2>&1 || { echo "SKIPPED: no C compiler ($cc)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/voq-example-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}

# The example is the page's only literal display; \e is a backslash.
sed -n '/^\.Bd -literal/,/^\.Ed/p' "$page" | sed '1d;$d' | sed 's/\\e/\\/g' >"$work/example.c"
grep -q 'int main' "$work/example.c" || fail "no example in $page"
"$cc" -std=c99 -Wall -Wextra -Werror $sanitize -I"$include" -o "$work/example" "$work/example.c" "$library" -lstdc++ ||
    fail "the example does not compile"

cd "$work" || exit 1
printf 'one\n' >ONE.TXT
printf 'two two two two two two two two\n' >TWO.TXT
"$voq" a demo ONE.TXT TWO.TXT >/dev/null || fail "voq a"
./example demo.voq >out.txt
status=$?
printf 'ONE.TXT             4 success\nTWO.TXT            32 success\n' >expected.txt
cmp out.txt expected.txt || { cat out.txt; fail "unexpected output"; }
[ "$status" -eq 0 ] || fail "exit status $status"

# A damaged entry is reported and the next one still checked.
cp demo.voq bad.voq
# Flip a byte of the first entry's coded bytes: its CRC fails.
printf 'X' | dd of=bad.voq bs=1 seek=29 conv=notrunc 2>/dev/null
./example bad.voq >out.txt
status=$?
printf 'ONE.TXT             4 CRC check failed\nTWO.TXT            32 success\n' >expected.txt
cmp out.txt expected.txt || { cat out.txt; fail "unexpected output for a damaged archive"; }
[ "$status" -eq 1 ] || fail "exit status $status for a damaged archive"
echo "the example of voq.3 works"
