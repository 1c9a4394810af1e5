#!/bin/sh
# Installs the build tree into a temporary prefix, then builds the example
# program in examples/voqcheck (a project of its own, outside the source
# tree's build) against the installed library, once found through CMake's
# package and once through pkg-config, and runs both.
# Usage: installed_example.sh CMAKE BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
# (the flags the library was built with, for a sanitized build)
cmake=$1
build=$2
source=$3
sanitize=$4
cc=${CC:-cc}
command -v "$cc" >/dev/null 2>&1 || { echo "SKIPPED: no C compiler ($cc)"; exit 77; }
command -v pkg-config >/dev/null 2>&1 || { echo "SKIPPED: pkg-config is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/voq-installed-XXXXXX") || exit 1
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
for file in include/voq/voq.h share/man/man3/voq.3; do
    [ -f "$work/prefix/$file" ] || fail "$file is not installed"
done
ls "$work/prefix"/lib*/libvoq.a "$work/prefix"/lib*/libvoq.so >/dev/null 2>&1 || fail "libvoq.a and libvoq.so are not installed"

cp -R "$source/examples/voqcheck" "$work/voqcheck" || exit 1
cd "$work" || exit 1
printf 'first\n' >A.TXT
"$work/prefix/bin/voq" a demo A.TXT >/dev/null || fail "voq a"
printf 'A.TXT 6 okay\n' >expected.txt

CFLAGS=$sanitize LDFLAGS=$sanitize "$cmake" -S voqcheck -B with-cmake -DCMAKE_PREFIX_PATH="$work/prefix" >cmake.log 2>&1 ||
    { cat cmake.log; fail "configuring the example with CMake"; }
"$cmake" --build with-cmake >>cmake.log 2>&1 || { cat cmake.log; fail "building the example with CMake"; }
LD_LIBRARY_PATH="$work/prefix/lib" ./with-cmake/voqcheck demo.voq >out.txt || fail "the CMake build of the example failed"
cmp out.txt expected.txt || { cat out.txt; fail "unexpected output (CMake)"; }

libdir=$(dirname "$(ls "$work/prefix"/lib*/pkgconfig/voq.pc)")
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs voq) || fail "pkg-config does not find voq"
"$cc" $sanitize -o with-pkg-config voqcheck/voqcheck.c $flags || fail "building the example with pkg-config"
LD_LIBRARY_PATH="$work/prefix/lib" ./with-pkg-config demo.voq >out.txt || fail "the pkg-config build of the example failed"
cmp out.txt expected.txt || { cat out.txt; fail "unexpected output (pkg-config)"; }
echo "the installed library works through CMake and pkg-config"
