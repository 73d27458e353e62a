#!/bin/bash
# Writes the completion scripts of a built executable for bash, zsh and fish.
#
#   write_completions.sh EXECUTABLE CONFIG DIRECTORY
#
# CONFIG is an empty configuration file: `completion` reads it at start-up and
# would print a warning ahead of the script if it were missing. The files are
# DIRECTORY/zembrant.bash, DIRECTORY/_zembrant and DIRECTORY/zembrant.fish.
set -euo pipefail

if (($# != 3)); then
    echo "usage: $0 EXECUTABLE CONFIG DIRECTORY" >&2
    exit 2
fi
exe=$1 config=$2 dir=$3

for shell in bash zsh fish; do
    case $shell in
        bash) file=zembrant.bash ;;
        zsh) file=_zembrant ;;
        fish) file=zembrant.fish ;;
    esac
    out=$dir/$file
    "$exe" --config "$config" completion "$shell" >"$out.tmp"
    # A script starts with a comment or, for zsh, the #compdef line; anything
    # else (a log line) means the output is not a script.
    first=
    IFS= read -r first <"$out.tmp" || true
    if [[ $first != '#'* ]]; then
        echo "$0: unexpected output of '$exe completion $shell': $first" >&2
        rm -f "$out.tmp"
        exit 1
    fi
    mv -f "$out.tmp" "$out"
done
