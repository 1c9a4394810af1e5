#!/bin/sh
# Installs the build tree into a temporary prefix, then uses the installed
# program on real files: archive them, test the archive, extract it
# elsewhere and compare. The manual page must be installed beside it.
# Usage: install_check.sh CMAKE BUILD_DIR SOURCE_DIR
cmake=$1
build=$2
source=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/voq-install-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*"
    exit 1
}

# Installs the build tree under $work/prefix. cmake --install would also
# write its list of the installed files into the build tree, where another
# test may be writing it at the same time: the install script runs from a
# copy that writes the list into $work.
install_build() {
    sed "s|\"$build/\${CMAKE_INSTALL_MANIFEST}\"|\"$work/\${CMAKE_INSTALL_MANIFEST}\"|" \
        "$build/cmake_install.cmake" >"$work/install.cmake" || return 1
    grep -q "\"$work/\${CMAKE_INSTALL_MANIFEST}\"" "$work/install.cmake" || { echo "no manifest line in $build/cmake_install.cmake"; return 1; }
    "$cmake" -DCMAKE_INSTALL_PREFIX="$work/prefix" -P "$work/install.cmake"
}

install_build >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }

voq=$work/prefix/bin/voq
page=$work/prefix/share/man/man1/voq.1
[ -x "$voq" ] || fail "bin/voq is not installed"
[ -f "$page" ] || fail "share/man/man1/voq.1 is not installed"
cmp "$source/voq.1" "$page" || fail "the installed manual page differs from voq.1"

mkdir "$work/files" "$work/out" || exit 1
cp "$source"/src/program/commands/*.cpp "$source/voq.1" "$work/files" || exit 1
cd "$work/files" || exit 1
# The run's temporary files go beside the files, whatever the environment says.
unset VOQTEMP TMPDIR TMP TEMP

"$voq" a ../demo ./*.cpp voq.1 || fail "voq a: exit status $?"
"$voq" t ../demo >"$work/test.log" || { cat "$work/test.log"; fail "voq t: exit status $?"; }
cat "$work/test.log"
[ "$(tail -n 1 "$work/test.log")" = "No errors detected" ] || fail "voq t did not end with 'No errors detected'"

"$voq" x ../demo '../out/*.*' >/dev/null || fail "voq x: exit status $?"
for file in ./*.cpp voq.1; do
    cmp "$file" "../out/$file" || fail "$file does not come back unchanged"
done
echo "installed voq and voq.1 work"
