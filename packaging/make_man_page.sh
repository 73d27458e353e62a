#!/bin/bash
# Writes the manual page zembrant(1) from the help screens of a built
# executable, so the page lists exactly the commands and flags the program has.
#
#   make_man_page.sh EXECUTABLE CONFIG VERSION OUTPUT
#
# CONFIG is an empty configuration file: commands with a handler read it at
# start-up and would print a warning into their output if it were missing.
# Run it with HOME set to a directory of the build; the `--config` default on
# the help screens names it and is shown as ~ on the page.
set -euo pipefail

if (($# != 4)); then
    echo "usage: $0 EXECUTABLE CONFIG VERSION OUTPUT" >&2
    exit 2
fi
exe=$1 config=$2 version=$3 output=$4

# The help screen of a command path (no words: the root).
help_of() {
    "$exe" --config "$config" "$@" --help
}

# Lines of one section of a help screen ("Flags", "Examples", ...): from the
# line after its heading up to the next empty line. Filters in this script
# read all of their input, so that no writer before them in a pipeline dies
# of a closed pipe.
section() {
    awk -v heading="$1:" 'done { next } $0 == heading { on = 1; next } on && $0 == "" { done = 1; next } on { print }'
}

# The head of a help screen: everything before "Usage:", without the blank
# lines that separate it from the usage text.
description() {
    awk '$0 == "Usage:" { exit }
         $0 == "" { blanks++; next }
         { while (blanks > 0) { print ""; blanks-- } print }'
}

# One line of text made safe for roff: backslashes print as themselves,
# dashes as the ASCII minus of option names, and a leading "." or "'" is not
# taken for a request.
roff() {
    local s=$1
    s=${s//\\/\\e}
    s=${s//-/\\-}
    [[ $s == [.\']* ]] && s="\\&$s"
    printf '%s\n' "$s"
}

# Text from a help screen as roff: lines that start at the margin are filled
# into paragraphs, indented lines (commands to type, examples) are kept as
# they are.
text_block() {
    local line state=start
    while IFS= read -r line; do
        if [[ -z $line ]]; then
            [[ $state == literal ]] && printf '.fi\n.RE\n'
            [[ $state != start ]] && state=gap
            continue
        fi
        if [[ $line == [[:space:]]* ]]; then
            if [[ $state != literal ]]; then
                [[ $state == gap ]] && printf '.PP\n'
                printf '.RS 4\n.nf\n'
                state=literal
            fi
            line=${line#"${line%%[![:space:]]*}"}
        else
            [[ $state == literal ]] && printf '.fi\n.RE\n'
            [[ $state == gap || $state == literal ]] && printf '.PP\n'
            state=fill
        fi
        roff "$line"
    done
    if [[ $state == literal ]]; then printf '.fi\n.RE\n'; fi
}

# A flag block as tagged paragraphs: the names (and "string" or "int" for a
# flag with a value) as the tag, the help text below it.
flag_block() {
    local line names type help
    local re='^ +((-[^ ,], )?--[^ ]+)( string| int)? {3,}(.*)$'
    while IFS= read -r line; do
        if [[ ! $line =~ $re ]]; then
            echo "$0: cannot read the flag line: $line" >&2
            exit 1
        fi
        names=${BASH_REMATCH[1]} type=${BASH_REMATCH[3]} help=${BASH_REMATCH[4]}
        # The default of --config is the builder's home directory.
        if [[ $names == *--config ]]; then
            help=$(sed -E 's/\(default ".*"\)$/(default "~\/.zembrant\/config.toml")/' <<<"$help")
        fi
        printf '.TP\n'
        names=$(roff "$names")
        names=${names//, /\\fR, \\fB}
        if [[ -n $type ]]; then
            printf '\\fB%s\\fR \\fI%s\\fR\n' "$names" "${type# }"
        else
            printf '\\fB%s\\fR\n' "$names"
        fi
        roff "$help"
    done
}

# The first word of each entry of a command list.
entry_names() {
    awk '{ print $1 }'
}

# Succeeds when one of the use lines read is that of the command path given.
names_command() {
    awk -v path="  $1" '$0 == path || substr($0, 1, length(path) + 1) == path " " { found = 1 } END { exit !found }'
}

# The subcommands of a command path, in the order its help lists them (action
# commands first), then any the help screens leave out (the shells of
# `completion`) in name order. Every candidate is checked: its help must show
# the use line of that very command.
children() {
    local screen candidates c path="zembrant${*:+ $*}"
    screen=$(help_of "$@")
    candidates=$(
        for heading in "Action Commands" "Core Commands" "Available Commands"; do
            section "$heading" <<<"$screen" | entry_names
        done
        "$exe" --config "$config" __complete "$@" '' 2>/dev/null | awk -F '\t' '!/^:/ && !/^-/ { print $1 }' |
            LC_ALL=C sort
    )
    awk '!seen[$0]++' <<<"$candidates" | while IFS= read -r c; do
        [[ -z $c ]] && continue
        if help_of "$@" "$c" | section Usage | names_command "$path $c"; then
            printf '%s\n' "$c"
        fi
    done
}

# Every command path below the root, depth first, one per line.
walk() {
    local c
    while IFS= read -r c; do
        printf '%s\n' "$*${*:+ }$c"
        # shellcheck disable=SC2086
        walk "$@" "$c"
    done < <(children "$@")
}

# The use lines of a help screen, the command path in bold.
use_lines() {
    local path=$1 line
    while IFS= read -r line; do
        line=${line#  }
        printf '\\fB%s\\fR%s\n' "$(roff "$path")" "$(roff "${line#"$path"}")"
    done
}

root_screen=$(help_of)
mapfile -t commands < <(walk)
if ((${#commands[@]} == 0)); then
    echo "$0: found no commands in the help of $exe" >&2
    exit 1
fi
declare -A screens
for c in "${commands[@]}"; do
    # shellcheck disable=SC2086
    screens[$c]=$(help_of $c)
done

tmp=$output.tmp
{
    cat <<EOF
.\\" Generated by make_man_page.sh from the help screens of zembrant $version; do not edit.
.TH ZEMBRANT 1 "" "zembrant $version" "User Commands"
.\" Flag names and paths are not to be broken or spread out.
.nh
.ad l
.SH NAME
zembrant \\- $(roff "$(description <<<"$root_screen" | awk 'NR == 1')")
.SH SYNOPSIS
.nf
EOF
    section Usage <<<"$root_screen" | use_lines zembrant
    for c in "${commands[@]}"; do
        section Usage <<<"${screens[$c]}" | grep -v ' \[command\]$' | use_lines "zembrant $c" || true
    done
    cat <<'EOF'
.fi
.SH DESCRIPTION
.B zembrant
operates a fleet of Google Cloud servers at once.
For each fleet command it lists every Compute Engine instance of one project,
keeps those that the target expression of
.B \-\-target
selects, and then, for every kept instance at the same time (up to 1,000 in
parallel), opens a TLS 1.3 connection to the agent
.B portal
on port 1337 of that instance, makes one call and logs one line for that host.
The command ends when every host has answered, failed or timed out
(10 seconds per host for the connection and the TLS handshake, then 10 seconds
for the call, or what \fB\-\-timeout\fR gives).
.PP
Settings come from the command-line flags, environment variables and one
configuration file, looked up in that order before the defaults of the flags.
Log lines go to standard output, as coloured text or, with
.BR \-\-json ,
as JSON objects.
While a fleet command runs with its log going to a file or a pipe and standard
error on a terminal, one line on standard error shows how many hosts are done,
succeeded and failed; it is erased at the end.
.SH COMMANDS
EOF
    for c in "${commands[@]}"; do
        screen=${screens[$c]}
        printf '.SS "%s"\n' "$(roff "zembrant $c")"
        section Usage <<<"$screen" | use_lines "zembrant $c" | sed 's/$/\n.br/' | sed '$d'
        printf '.PP\n'
        description <<<"$screen" | text_block
        examples=$(section Examples <<<"$screen")
        if [[ -n $examples ]]; then
            printf '.PP\nExamples:\n'
            sed 's/^/  /' <<<"$examples" | text_block
        fi
        flags=$(section Flags <<<"$screen")
        if [[ -n $flags ]]; then
            printf '.PP\nFlags:\n'
            flag_block <<<"$flags"
        fi
    done
    cat <<'EOF'
.SH OPTIONS
These flags are accepted by every command, before or after the command words.
EOF
    section Flags <<<"$root_screen" | flag_block
    cat <<'EOF'
.SH TARGET EXPRESSIONS
The expression of \fB\-\-target\fR is evaluated once for every listed
instance and must give a boolean: the instance is selected when it gives
\fBtrue\fR.
An expression that does not compile ends the command with its line, column and
a marker under the offending character.
An evaluation that fails on an instance (an index out of range, say) leaves
that instance out; at \fB\-\-loglevel debug\fR the first five failures of a
command are logged with the instance and the reason, and when the target
failed on every instance, the cause follows "no instances found" in
parentheses.
.PP
Fields of an instance:
.TP
.B Name
The instance's name.
.TP
.BR PublicAddress ", " PrivateAddress
Its external and internal IP address (the external one is empty for an
instance without one).
.TP
.B Labels
Its labels, a map from text to text; a missing label reads as the empty text
(\fBLabels["env"]\fR, or \fBLabels.env\fR).
.TP
.BI GetAddress( private )
The address a fleet command dials: the internal one when \fIprivate\fR is
true, the external one otherwise.
.PP
Operators, from the loosest binding to the tightest:
\fBcond ? a : b\fR and \fBcond ?: b\fR (\fBcond ? cond : b\fR);
\fBor\fR, \fB||\fR;
\fBand\fR, \fB&&\fR;
\fB==\fR, \fB!=\fR, \fB<\fR, \fB<=\fR, \fB>\fR, \fB>=\fR, \fBin\fR,
\fBnot in\fR, \fBmatches\fR (an RE2 regular expression), \fBcontains\fR,
\fBstartsWith\fR, \fBendsWith\fR;
\fB..\fR (a range of integers);
\fB+\fR, \fB\-\fR;
\fBnot\fR, \fB!\fR;
\fB*\fR, \fB/\fR, \fB%\fR;
\fB**\fR;
the unary \fB\-\fR and \fB+\fR;
indexing \fBa[i]\fR, slicing \fBa[i:j]\fR, member access \fBa.b\fR and
\fBa?.b\fR (nil instead of an error when \fBa\fR is nil).
Literals are texts in double or single quotes, integers, decimals,
\fBtrue\fR, \fBfalse\fR, \fBnil\fR, lists \fB[a, b]\fR and maps
\fB{"k": v}\fR.
.PP
Functions:
\fBlen\fR(\fIx\fR) of a text, list or map;
\fBall\fR, \fBnone\fR, \fBany\fR, \fBone\fR (\fIlist\fR, \fIpredicate\fR),
whether every, no, some or exactly one element passes;
\fBfilter\fR(\fIlist\fR, \fIpredicate\fR), the elements that pass;
\fBmap\fR(\fIlist\fR, \fIclosure\fR), the closure's value of each element;
\fBcount\fR(\fIlist\fR, \fIpredicate\fR), how many pass.
A predicate or closure is written in braces, with \fB#\fR for the element:
\fB{# startsWith "web"}\fR.
.PP
The evaluation of all instances together is bounded by
\fBtarget.max\-steps\fR and \fBtarget.timeout\fR (see ENVIRONMENT).
Examples:
.PP
.RS 4
.nf
Labels["env"] == "prod" and Name startsWith "web\-"
Labels.tier in ["db", "cache"]
Name matches "^web\-[0\-9]+$"
GetAddress(true) startsWith "10."
"canary" in Labels
any(["a", "b"], {# == Labels["zone"]})
len(Labels) > 0 and not (Name endsWith "\-old")
.fi
.RE
.SH OUTPUT
The coloured text form of the log lines (the default, also when standard
output is a file) is for reading: line breaks inside an agent's output, an
instance's name or an error text are printed as they are, so a host can print
a line that reads as another host's line.
A record to trust is the JSON form of \fB\-\-json\fR, where every value is
escaped, or the text form with \fBNO_COLOR\fR set, where every line that a
message or value continues is indented by four blanks.
EOF
    cat <<'EOF'
.SH FILES
.TP
.I ~/.zembrant/config.toml
The configuration file, unless
.B \-\-config
names another one.
Its format follows the extension of its name: TOML (\fB.toml\fR), JSON
(\fB.json\fR), YAML (\fB.yaml\fR, \fB.yml\fR), HCL (\fB.hcl\fR, \fB.tfvars\fR),
INI (\fB.ini\fR), Java properties (\fB.properties\fR, \fB.props\fR, \fB.prop\fR)
or dotenv (\fB.dotenv\fR, \fB.env\fR).
Keys are dotted paths such as \fBgcp.projectid\fR, written as the table
\fB[gcp]\fR with the key \fBprojectid\fR in TOML.
A missing or unreadable file is reported with a warning and the command goes on
without it.
.TP
.IR ca.crt ", " cert.crt ", " key.key
The CA certificate, client certificate and client key (PEM) of the TLS client,
looked up in the working directory unless \fB\-\-ca\fR, \fB\-\-cert\fR and
\fB\-\-key\fR or the configuration name other files.
.SH ENVIRONMENT
Each configuration key can be set by an environment variable named after the
key in upper case, with its dots and dashes kept; an empty variable counts as
unset.
A variable named after a leading part of a key (\fBGCP\fR, \fBTLS\fR,
\fBPORTAL\fR, \fBLOGGING\fR, \fBFLEET\fR, \fBTARGET\fR) hides the keys below it
when it is set.
Most shells cannot export such names; use
.BR env (1):
.PP
.RS 4
.nf
env GCP.PROJECTID=my\-project zembrant run uptime
.fi
.RE
.TP
.B GCP.PROJECTID
The Google Cloud project whose instances are listed.
.TP
.B GCP.ENDPOINT
The Compute Engine API endpoint (default https://compute.googleapis.com/).
.TP
.BR GCP.LISTING\-TIMEOUT ", " GCP.REQUEST\-TIMEOUT
The most seconds the whole listing of the instances may take, and one request
of it (fractions allowed).
.TP
.BR GCP.MAX\-INSTANCES ", " GCP.MAX\-LISTING\-BYTES ", " GCP.MAX\-PAGES
The most instances the listing may keep, bytes they may hold (estimated) and
pages it may read, for very large projects.
.TP
.BR TLS.INSECURE ", " TLS.CA ", " TLS.CERT ", " TLS.KEY
The TLS client settings of \fB\-\-insecure\fR, \fB\-\-ca\fR, \fB\-\-cert\fR and
\fB\-\-key\fR.
.TP
.B PORTAL.USE\-PRIVATE\-IP
Connect to the private addresses of the instances, as \fB\-\-use\-private\-ip\fR.
.TP
.BR LOGGING.LOGLEVEL ", " LOGGING.JSON
The log level and the JSON log format, as \fB\-\-loglevel\fR and \fB\-\-json\fR.
.TP
.BR FLEET.MAX\-HOSTS ", " FLEET.SUMMARY ", " FLEET.STRICT
The settings of \fB\-\-max\-hosts\fR, \fB\-\-summary\fR and \fB\-\-strict\fR of the
fleet commands (in the file: \fBmax\-hosts\fR, \fBsummary\fR and \fBstrict\fR in the
table \fB[fleet]\fR).
.TP
.B FLEET.SHELL
The setting of \fB\-\-shell\fR of \fBrun\fR (in the file: \fBshell\fR in the
table \fB[fleet]\fR).
.IP
The boolean keys of the table \fB[fleet]\fR take only a boolean: \fBtrue\fR,
\fBfalse\fR, 1, 0, t, f, T, F, TRUE, FALSE, True, False, or a boolean of the
file's format; any other value is an error naming the key, where it came from
and the value.
The other boolean keys read any other value as false.
.TP
.BR FLEET.PARALLEL ", " FLEET.BATCH ", " FLEET.BATCH\-WAIT ", " FLEET.MAX\-FAILURES
The settings of \fB\-\-parallel\fR, \fB\-\-batch\fR, \fB\-\-batch\-wait\fR and
\fB\-\-max\-failures\fR of the fleet commands.
\fB\-\-parallel\fR N (1 to 1000, default 1000) keeps at most N hosts in flight: a host
starts when another ends.
\fB\-\-batch\fR N or P% contacts the hosts in waves of N hosts, or of P% of the
selection (at least one), taken in the order of their names so that a rollout is
the same from run to run; a wave starts only once every host of the one before
has its line, and \fB\-\-batch\-wait\fR (such as 30s) after it.
\fB\-\-max\-failures\fR N or P%: once more hosts than that have failed, no further
host is contacted; the calls in flight end with their lines, one warning names
the count and the limit, \fB\-\-summary\fR counts the hosts left alone as
\fBnot_contacted\fR, and \fB\-\-strict\fR exits with status 2.
.TP
.B FLEET.TIMEOUT
The setting of \fB\-\-timeout\fR: the deadline of each host's call, counted once its
connection is made (default 10s; at most 24h).
Connecting and the TLS handshake have a bound of their own, 10 seconds, so a
host can take up to that bound plus its call deadline.
The agent ends a command at its own bound, \fBcall\-timeout\fR of
.BR portal (8)
(8 seconds unless its configuration raises it, at most 1 hour): a longer
\fB\-\-timeout\fR needs agents whose bound is raised as well.
.TP
.BR FLEET.GROUP ", " FLEET.OUTPUT\-DIR
The settings of \fB\-\-group\fR and \fB\-\-output\-dir\fR.
With \fB\-\-group\fR no line is logged per host: at the end, one entry per distinct
outcome (the state and message of an answer, or the error text), most hosts
first; in text a header line with the count and the hosts, numbered names folded
into ranges such as \fBweb\-[001\-040,042]\fR, then the text once; in JSON an object
with the text as its message and the fields \fBcount\fR and \fBhosts\fR (every host).
With \fB\-\-output\-dir\fR DIR, each host's answer (or its error text and a newline)
is also written to the file DIR/host, replaced atomically; DIR is made with mode
0700 when missing; a host whose name is not a safe file name is not contacted and
gets an error line.
.TP
.BR TARGET.MAX\-STEPS ", " TARGET.TIMEOUT
The most steps and seconds the target expression of \fB\-\-target\fR may take
over all instances.
.TP
.B NO_COLOR
When set and not empty, text log lines carry no colour escapes, and each line
that a multi-line message or value continues starts with four blanks.
.TP
.B GOOGLE_APPLICATION_CREDENTIALS
A credentials file for Google's Application Default Credentials, which supply
the access tokens of the Compute Engine API; the other settings of Application
Default Credentials apply as well.
.TP
.B HOME
The home directory, which holds the default configuration file.
.SH EXIT STATUS
.TP
.B 0
The command ran, also when it failed: an unknown command or flag, missing
arguments, an unreachable project or failing hosts are logged and end with
status 0 (unless \fB\-\-strict\fR says otherwise).
.TP
.B 1
A fatal error: the home directory cannot be found, or the log level is not
one of debug, info, warn, error and fatal.
With \fB\-\-strict\fR (or \fBfleet.strict\fR), also a command that failed:
configuration, credentials, listing, target expression, no instances found,
\fB\-\-max\-hosts\fR exceeded.
.TP
.B 2
With \fB\-\-strict\fR, a fleet command that ran and at least one host failed.
.TP
.B 130
A fleet command stopped by SIGINT: no further host was contacted, the calls in
flight ended with their lines.
.TP
.B 143
The same after SIGTERM.
.PP
Status 1 is also given when standard output fails for good (closed at start,
a closed pipe, a full disk: said once on standard error, no further host
contacted), and, with \fB\-\-strict\fR, for a usage error (an unknown
command or flag, a missing or extra argument), a remote command of \fBrun\fR
in which \fB\-c\fR, \fB\-l\fR or \fB\-t\fR would take a word (put
\fB\-\-\fR before the command to pass them on), an empty command and an
empty unit name, each reported before any instance is listed.
EOF
} >"$tmp"
mv -f "$tmp" "$output"
