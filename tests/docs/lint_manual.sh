#!/bin/sh
# Lints the manual page: mandoc must exit 0 and report nothing at the
# warning level. Exits 77 (skipped) when mandoc is not installed.
# Usage: lint_manual.sh MANDOC PAGE    (MANDOC is "none" when not found)
mandoc=$1
page=$2
if [ "$mandoc" = none ]; then
    echo "SKIPPED: mandoc was not installed when the build was configured"
    exit 77
fi
report=$("$mandoc" -T lint -W warning "$page" 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    printf '%s\n' "$report"
    echo "mandoc -T lint -W warning: exit status $status"
    exit 1
fi
echo "$page: no warnings"
