#!/bin/bash
# The manual page generator against help text that roff would misread:
# backslashes, lines that start with "." or "'", font escapes. A stand-in
# executable serves the help screens; the rendered page must show every one
# of those texts literally, and groff must not warn.
#
#   man_page_escaping_test.sh MAKE_MAN_PAGE
set -euo pipefail
generator=$1
source "$(dirname "$0")/render_man.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The stand-in: a root with one subcommand `trap`, answering `--help` and the
# completion request the way the real executable does.
cat >"$tmp/zembrant" <<'STANDIN'
#!/bin/bash
[[ $1 == --config ]] && shift 2
if [[ $1 == __complete ]]; then
    [[ $# == 2 ]] && printf 'trap\tHostile help text\n'
    echo ":4"
    exit 0
fi
case "$*" in
"--help") cat <<'EOF'
Root with a \backslash

Usage:
  zembrant [command]

Core Commands:

Action Commands:
  trap        Hostile help text

Flags:
  -c, --config string   config file (default "/somewhere/.zembrant/config.toml")
  -h, --help            help for zembrant
      --odd string      .starts with a dot \fB (default "C:\\temp")
EOF
;;
"trap --help") cat <<'EOF'
.TH injected 9
'br quoted request
A backslash \fBnot bold\fR and \\ two.

Usage:
  zembrant trap <a\b> [flags]

Examples:
  .ex leading dot in an example
  zembrant trap 'C:\dir'

Flags:
  -h, --help   help for trap
EOF
;;
*) echo "unexpected arguments: $*" >&2; exit 1 ;;
esac
STANDIN
chmod +x "$tmp/zembrant"
touch "$tmp/empty.toml"

HOME=$tmp bash "$generator" "$tmp/zembrant" "$tmp/empty.toml" 9.9.9 "$tmp/zembrant.1" ||
    fail "the generator failed"

status=0
text=$(render_man "$tmp/zembrant.1" | tr -s ' ') || status=$?
if ((status == 77)); then
    echo "SKIP: no man, groff or mandoc to render the page"
    exit 77
fi
((status == 0)) || fail "rendering failed"

expect=(
    'zembrant - Root with a \backslash'
    '.TH injected 9'
    "'br quoted request"
    'A backslash \fBnot bold\fR and \\ two.'
    'zembrant trap <a\b> [flags]'
    '.ex leading dot in an example'
    "zembrant trap 'C:\\dir'"
    '--odd string'
    '.starts with a dot \fB (default "C:\\temp")'
    'config file (default "~/.zembrant/config.toml")'
)
for e in "${expect[@]}"; do
    grep -qF -- "$e" <<<"$text" || fail "the rendered page does not show: $e
--- rendered:
$text"
done
if grep -qF injected "$tmp/zembrant.1" && grep -q '^\.TH injected' "$tmp/zembrant.1"; then
    fail "a help line became a roff request"
fi
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$tmp/zembrant.1" 2>&1)
    [[ -z $warnings ]] || fail "groff warns: $warnings"
fi
echo ok
