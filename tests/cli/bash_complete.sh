#!/usr/bin/env bash
# Completes one command line with a generated bash script, the way bash's
# programmable completion calls it, and prints COMPREPLY one per line.
# Usage: bash_complete.sh SCRIPT LINE [WORD...]
# Without WORDs the line is split at blanks (a trailing blank starts an empty
# word); with WORDs they become COMP_WORDS as bash would split them.
script=$1
line=$2
shift 2
source "$script" || exit 3

COMP_LINE=$line
COMP_POINT=${#line}
if (($# > 0)); then
    COMP_WORDS=("$@")
else
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
fi
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
registration=$(complete -p zembrant) || exit 4
func=${registration#*-F }
func=${func%% *}
# Like readline, the word being replaced starts after the last word-break
# character of the line up to the cursor.
breaks=$' \t\n"\'><=;|&(:'
word=${line##*[$breaks]}
"$func" zembrant "$word" "${COMP_WORDS[COMP_CWORD-1]}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
