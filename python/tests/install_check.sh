#!/bin/sh
# The Python module installed by cmake --install imports from the prefix,
# loads the library installed beside it (not one named by VOQ_LIBRARY or
# found by the loader) and reads an archive.
# Usage: install_check.sh <cmake> <build directory> <python3> <voq>
set -eu
cmake=$1 build=$2 python=$3 voq=$4
dir=$(mktemp -d "${TMPDIR:-/tmp}/voq-python-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$cmake" --install "$build" --prefix "$dir/prefix" >/dev/null
package=$(find "$dir/prefix" -name __init__.py -path '*/voq/*')
[ -n "$package" ] || { echo "no voq package installed under the prefix"; exit 1; }
printf 'hello from the prefix\n' >"$dir/HELLO.TXT"
(cd "$dir" && "$voq" a t.voq HELLO.TXT >/dev/null)
cd "$dir"
env -u VOQ_LIBRARY PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(dirname "$(dirname "$package")")" LD_LIBRARY_PATH= \
  "$python" -c '
import os, sys, voq
prefix = os.path.realpath(sys.argv[1])
loaded = os.path.realpath(voq._lib._name)
if not loaded.startswith(prefix + os.sep):
    sys.exit("loaded %s, not the library under %s" % (loaded, prefix))
with voq.open("t.voq") as archive:
    got = [(e.name, e.read()) for e in archive]
if got != [(b"HELLO.TXT", b"hello from the prefix\n")]:
    sys.exit("read %r" % (got,))
' "$dir/prefix"
