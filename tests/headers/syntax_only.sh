#!/bin/sh
# Compiler launcher: runs the compile line with -fsyntax-only, then leaves an empty
# file at the object path (-o) so the build tool sees the step done.
out=
prev=
for arg in "$@"; do
    [ "$prev" = "-o" ] && out=$arg
    prev=$arg
done
"$@" -fsyntax-only || exit
[ -n "$out" ] && : >"$out"
