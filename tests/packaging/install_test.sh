#!/bin/bash
# Installs the build into a scratch DESTDIR and checks what an operator gets:
# the executable, the completions of bash, zsh and fish in their standard
# places (bash completing for real), and a manual page that renders and names
# every command and flag of the installed executable.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(dirname "$0")/render_man.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >"$tmp/install.log" ||
    fail "cmake --install: $(cat "$tmp/install.log")"
usr=$tmp/root/usr

# The agent's files are a component of their own: a plain install (as a user
# under --prefix ~/.local, say) writes nothing of them, above all nothing
# under /etc.
for f in "$usr/sbin/portal" "$tmp/root/etc/zembrant/portal.toml" "$usr/lib/systemd/system/zembrant-portal.service" \
    "$usr/share/man/man8/portal.8.gz"; do
    [[ ! -e $f ]] || fail "a plain install wrote the agent's ${f#"$tmp/root"}"
done
# Asked for, they land under the prefix given at install time, the
# configuration in its configuration directory (/etc for the prefix /usr).
cmake --install "$build" --component portal --prefix "$tmp/user" >"$tmp/install-portal.log" ||
    fail "cmake --install --component portal: $(cat "$tmp/install-portal.log")"
for f in sbin/portal etc/zembrant/portal.toml lib/systemd/system/zembrant-portal.service share/man/man8/portal.8.gz; do
    [[ -s $tmp/user/$f ]] || fail "the agent's component lacks $f under its prefix"
done
DESTDIR=$tmp/system cmake --install "$build" --component portal --prefix /usr >"$tmp/install-portal.log" ||
    fail "cmake --install --component portal --prefix /usr: $(cat "$tmp/install-portal.log")"
[[ -s $tmp/system/etc/zembrant/portal.toml && -x $tmp/system/usr/sbin/portal ]] ||
    fail "under the prefix /usr the agent's configuration is not /etc/zembrant/portal.toml"

exe=$usr/bin/zembrant
bash_completion=$usr/share/bash-completion/completions/zembrant
zsh_completion=$usr/share/zsh/vendor-completions/_zembrant
fish_completion=$usr/share/fish/vendor_completions.d/zembrant.fish
man_page=$usr/share/man/man1/zembrant.1.gz

[[ -x $exe ]] || fail "no executable $exe"
for f in "$bash_completion" "$zsh_completion" "$fish_completion" "$man_page"; do
    [[ -s $f ]] || fail "missing or empty: ${f#"$tmp/root"}"
done

# The installed executable runs with a home of its own and no configuration.
export HOME=$tmp/home
mkdir -p "$HOME"
version=$("$exe" --version)
[[ $version == "zembrant version "* ]] || fail "unexpected version line: $version"
# A fleet command finds the installed module beside bin/ and gets as far as
# the listing, which needs a project.
out=$(LD_BIND_NOW=1 "$exe" run uptime --insecure 2>&1)
[[ $out == *"missing Google Cloud project ID"* ]] || fail "an installed fleet command says: $out"
[[ -s $usr/share/doc/zembrant/copyright ]] || fail "no /usr/share/doc/zembrant/copyright"

# zsh finds a completion function in vendor-completions by its #compdef line.
[[ $(head -n 1 "$zsh_completion") == "#compdef zembrant" ]] ||
    fail "_zembrant does not start with #compdef zembrant"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion" || fail "zsh rejects _zembrant"; fi
if command -v fish >/dev/null; then fish --no-execute "$fish_completion" || fail "fish rejects zembrant.fish"; fi

# Completion in a real bash, as bash-completion loads the file: the function
# registered for zembrant runs the installed executable found on PATH.
complete_line() {
    PATH=$usr/bin:$PATH bash --norc --noprofile -c '
        source "$1"
        line=$2
        read -r -a COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        registration=$(complete -p zembrant)
        [[ $registration =~ -F\ ([^ ]+) ]] || exit 3
        "${BASH_REMATCH[1]}" zembrant "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$bash_completion" "$1"
}
got=$(complete_line "zembrant ser") || fail "bash completion failed for 'zembrant ser'"
[[ $got == service ]] || fail "'zembrant ser' completes to '$got', want 'service'"
got=$(complete_line "zembrant service sta" | awk '{ print $1 }' | paste -sd ' ')
[[ $got == "start status" ]] || fail "'zembrant service sta' offers '$got', want 'start status'"

# The command tree of the installed executable, walked through the completion
# request: a candidate is a subcommand when its help shows its own use line.
usage_names() {
    awk -v path="  $1" '$0 == path || substr($0, 1, length(path) + 1) == path " " { found = 1 } END { exit !found }'
}
tree() {
    local c
    "$exe" __complete "$@" '' 2>/dev/null | awk -F '\t' '!/^:/ && !/^-/ { print $1 }' | while read -r c; do
        if "$exe" "$@" "$c" --help | usage_names "zembrant${*:+ $*} $c"; then
            printf '%s\n' "${*:+$* }$c"
            tree "$@" "$c"
        fi
    done
}
mapfile -t commands < <(tree)
for want in list run service "service restart" "service start" "service status" "service stop" help \
    completion "completion bash" "completion zsh" "completion fish" "completion powershell"; do
    grep -qxF "$want" <<<"$(printf '%s\n' "${commands[@]}")" || fail "the tree walk misses '$want'"
done
mapfile -t flags < <("$exe" --help | awk '$0 == "Flags:" { on = 1; next } on && /^ / { for (i = 1; i <= NF; i++) if ($i ~ /^--/) print $i }')
((${#flags[@]} >= 11)) || fail "found only ${#flags[@]} flags in the root help"

status=0
text=$(render_man "$man_page") || status=$?
if ((status == 0)); then
    for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS FILES ENVIRONMENT "EXIT STATUS"; do
        grep -qx "$heading" <<<"$text" || fail "the rendered page has no $heading section"
    done
    grep -q '^ *zembrant - Control your compute fleet at scale$' <<<"$text" || fail "NAME line missing"
    for c in "${commands[@]}"; do
        grep -qx " *zembrant $c" <<<"$text" || fail "the rendered page has no heading for 'zembrant $c'"
    done
    for f in "${flags[@]}"; do
        grep -qF -- "$f" <<<"$text" || fail "the rendered page does not mention $f"
    done
    grep -qF 'config file (default "~/.zembrant/config.toml")' <<<"$text" || fail "--config default not shown as ~"
    for f in --max-hosts --summary --strict; do
        grep -qF -- "$f" <<<"$text" || fail "the rendered page does not mention $f"
    done
    for word in GCP.PROJECTID GOOGLE_APPLICATION_CREDENTIALS FLEET.MAX-HOSTS FLEET.SUMMARY FLEET.STRICT NO_COLOR; do
        grep -qF "$word" <<<"$text" || fail "the rendered page does not mention $word"
    done
    # The shell form, the target language and the output forms to trust.
    for word in --shell FLEET.SHELL 'sh -c' 'startsWith' 'NO_COLOR set'; do
        grep -qF -- "$word" <<<"$text" || fail "the rendered page does not mention $word"
    done
    for heading in "TARGET EXPRESSIONS" OUTPUT; do
        grep -qx "$heading" <<<"$text" || fail "the rendered page has no $heading section"
    done
    for status in 130 143; do
        grep -qE "^ *$status( |$)" <<<"$text" || fail "the rendered page does not list exit status $status"
    done
    for word in --parallel --batch --batch-wait --max-failures --timeout --group --output-dir FLEET.PARALLEL \
        FLEET.BATCH FLEET.BATCH-WAIT FLEET.MAX-FAILURES FLEET.TIMEOUT FLEET.GROUP FLEET.OUTPUT-DIR; do
        grep -qF -- "$word" <<<"$text" || fail "the rendered page does not mention $word"
    done
    if command -v groff >/dev/null; then
        warnings=$(zcat "$man_page" | groff -man -ww -z 2>&1)
        [[ -z $warnings ]] || fail "groff warns: $warnings"
    fi
elif ((status == 77)); then
    # No formatter: check the roff source instead.
    echo "no man, groff or mandoc: checking the roff source only"
    source_text=$(zcat "$man_page")
    for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS FILES ENVIRONMENT "EXIT STATUS"; do
        grep -qxF ".SH $heading" <<<"$source_text" || fail "no .SH $heading in the page"
    done
    [[ $(grep -c '^\.TH ZEMBRANT 1 ' <<<"$source_text") == 1 ]] || fail "no .TH line"
    for c in "${commands[@]}"; do
        grep -qxF ".SS \"zembrant ${c//-/\\-}\"" <<<"$source_text" || fail "no subsection for 'zembrant $c'"
    done
else
    fail "rendering the manual page failed"
fi

# Nothing of the builder's home directory ends up in the page.
if grep -qF "$build" <<<"$(zcat "$man_page")"; then fail "the page names the build directory"; fi
echo "ok: ${#commands[@]} commands, ${#flags[@]} flags"
