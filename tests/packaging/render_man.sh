# Shared by the packaging tests: renders a manual page (plain or gzipped) as
# plain text, 200 columns wide so that no line of interest is broken. Returns
# 77 (skip) when no formatter is installed.
render_man() {
    local page=$1
    if command -v man >/dev/null; then
        MANWIDTH=200 MANPAGER=cat PAGER=cat man -l "$page"
    elif command -v groff >/dev/null; then
        zcat -f "$page" | groff -man -Tascii -rLL=200n
    elif command -v mandoc >/dev/null; then
        zcat -f "$page" | mandoc -Tascii -Owidth=200
    else
        return 77
    fi | sed 's/.\x08//g'
}

# Fails with the message given.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
