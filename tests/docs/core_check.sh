#!/bin/sh
# The core and the reading library built on it stay free of the process:
# no stdio stream, no exit, no output, no run-wide state. Checked on the
# built static library: no undefined reference to a stdio or exit function
# or to the front end's state, and no writable data but the two dispatch
# constants chosen once at first use (and their guards).
# Usage: core_check.sh NM LIBRARY
nm=$1
library=$2

undefined=$("$nm" -u "$library" | awk '{print $2}' | sort -u)
bad=$(printf '%s\n' "$undefined" | grep -E '^(printf|puts|fputs|fputc|putchar|fprintf|vfprintf|perror|fwrite|fread|fopen|fdopen|fclose|fflush|getc|fgetc|ungetc|stdin|stdout|stderr|exit|_exit|_Exit|abort|atexit)$|fatal_error|error_count|end_run|options|archive|current_method')
if [ -n "$bad" ]; then
    echo "the core refers to:"
    printf '%s\n' "$bad"
    exit 1
fi

data=$("$nm" -C --defined-only "$library" | awk '$2 ~ /^[BbDdGgSsVv]$/' | grep -v -E '::route$|DW\.ref\.')
if [ -n "$data" ]; then
    echo "the core holds writable data:"
    printf '%s\n' "$data"
    exit 1
fi
echo "$library: no stdio, no exit, no run-wide state"
