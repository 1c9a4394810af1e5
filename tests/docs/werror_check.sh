#!/bin/sh
# A plain configure compiles without -Werror, so that a newer compiler with
# new warnings still builds VOQ; VOQ_WERROR=ON, which every configure
# preset sets, adds it. Configures twice into a temporary directory and
# reads the compile commands; builds nothing.
# Usage: werror_check.sh CMAKE SOURCE_DIR
cmake=$1
source=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/voq-werror-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*"
    exit 1
}

# configure NAME [CMAKE ARGUMENTS...]
configure() {
    name=$1
    shift
    "$cmake" -S "$source" -B "$work/$name" -DVOQ_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
        >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "configure $name"; }
    [ -s "$work/$name/compile_commands.json" ] || fail "no compile commands for $name"
}

configure plain
if grep -q -e '-Werror' "$work/plain/compile_commands.json"; then
    fail "a plain configure compiles with -Werror"
fi

configure strict -DVOQ_WERROR=ON
grep -q -e '-Werror' "$work/strict/compile_commands.json" || fail "VOQ_WERROR=ON does not add -Werror"

presets=$(grep -c '"binaryDir"' "$source/CMakePresets.json")
strict=$(grep -c '"VOQ_WERROR": "ON"' "$source/CMakePresets.json")
[ "$presets" -eq "$strict" ] || fail "$strict of $presets configure presets set VOQ_WERROR=ON"
echo "plain: warnings; VOQ_WERROR=ON and all $presets presets: -Werror"
