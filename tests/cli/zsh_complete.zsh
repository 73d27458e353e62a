#!/usr/bin/env zsh
# Types a command line into an interactive zsh on a pseudo-terminal, presses
# TAB once and prints the edit buffer and the terminal output afterwards.
# Usage: zsh_complete.zsh SCRIPT LINE
zmodload zsh/zpty || exit 77
script=$1
line=$2
dump=$(mktemp)
trap 'rm -f $dump; zpty -d z 2>/dev/null' EXIT

zpty z 'zsh -f -i'
zpty -w z "PS1='> '; unsetopt zle_bracketed_paste 2>/dev/null; autoload -Uz compinit; compinit -u -D"
zpty -w z "source ${(q)script}"
zpty -w z "__dump() { print -r -- \"BUFFER<\$BUFFER>\" > ${(q)dump}; }; zle -N __dump; bindkey '^X' __dump"
zpty -w z "print READY-\$((6*7))"

# Reads what the terminal shows until PATTERN appears or 10 s pass.
wait_for() {
    local pattern=$1 chunk
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        if zpty -rt z chunk 2>/dev/null; then
            screen+=$chunk
            [[ $screen == *$~pattern* ]] && return 0
        else
            sleep 0.05
        fi
    done
    return 1
}
screen=
wait_for 'READY-42' || { print -r -- "zsh did not start: $screen"; exit 2; }
screen=
zpty -w -n z "$line"$'\t'
sleep 0.3
zpty -w -n z $'\C-x'
deadline=$((SECONDS + 10))
while [[ ! -s $dump ]] && ((SECONDS < deadline)); do
    zpty -rt z chunk 2>/dev/null && screen+=$chunk
    sleep 0.05
done
while zpty -rt z chunk 2>/dev/null; do screen+=$chunk; done
cat $dump
print -r -- "SCREEN<$screen>"
