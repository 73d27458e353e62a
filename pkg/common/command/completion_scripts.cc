/*
 * Holds the completion script of each shell as a template and fills in the program's name, a
 * function name made from it and the request word. The scripts share one plan: pass the words
 * before the cursor and the word being typed to the program's request command, take the closing
 * ":n" line off the answer, and act on its bits. Each starts with directive 1, so a program that
 * fails or prints no such line yields no candidates. Text shared with the program, such as the tab
 * before a description, must change on both sides together.
 */
#include "pkg/common/command/completion_scripts.h"

namespace zembrant::command::internal {
namespace {

// Directive bits, as the request command prints them:
// 1 error, 2 no space, 4 no file completion, 8 filter files by extension,
// 16 directories only.

constexpr std::string_view kBash = R"BASH(# bash completion for @NAME@
# Load it with: source <(@NAME@ completion bash)

# Rebuilds the words of the line up to the cursor. Bash splits words at the
# characters of COMP_WORDBREAKS ("--loglevel=debug" becomes three words);
# pieces that touch each other are joined again so the program sees the word
# as typed. Sets __@FUNC@_args (the last one is the word being completed) and
# __@FUNC@_lead, the part of that word that bash keeps outside its own
# current word.
__@FUNC@_words() {
    __@FUNC@_args=()
    __@FUNC@_lead=
    local line=${COMP_LINE:0:COMP_POINT} pos=0 i w gap
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        gap=0
        while ((pos < ${#line})) && [[ ${line:pos:1} == [[:space:]] ]]; do
            pos=$((pos + 1))
            gap=1
        done
        if ((i == COMP_CWORD)); then
            w=${line:pos}
        elif [[ ${line:pos:${#w}} == "$w" ]]; then
            pos=$((pos + ${#w}))
        else
            # The line does not show the words (they were set by hand).
            __@FUNC@_args=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
            __@FUNC@_lead=
            return
        fi
        if ((i > 1 && gap == 0)) && [[ $w != *[\;\|\&\(\)\<\>]* && ${__@FUNC@_args[-1]} != *[\;\|\&\(\)\<\>]* ]]; then
            ((i == COMP_CWORD)) && __@FUNC@_lead=${__@FUNC@_args[-1]}
            __@FUNC@_args[-1]+=$w
        else
            ((i == COMP_CWORD)) && __@FUNC@_lead=
            __@FUNC@_args+=("$w")
        fi
    done
}

__@FUNC@_complete() {
    local -a __@FUNC@_args
    local __@FUNC@_lead
    __@FUNC@_words

    local prog=${COMP_WORDS[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    local out
    out=$("$prog" @REQUEST@ "${__@FUNC@_args[@]:1}" 2>/dev/null) || out=
    local -a lines
    mapfile -t lines <<<"$out"

    local directive=1 n=${#lines[@]}
    if ((n > 0)) && [[ ${lines[n-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'lines[n-1]'
    fi
    COMPREPLY=()
    if ((directive & 1)); then
        compopt +o default 2>/dev/null
        return 0
    fi

    local cur=${__@FUNC@_args[-1]} lead=$__@FUNC@_lead line
    # Bash names the text it will replace as the second argument: what
    # follows the last word-break character before the cursor.
    if [[ -n ${2+set} && $cur == *"$2" ]]; then
        lead=${cur:0:${#cur}-${#2}}
    fi
    local -a cands=() descs=()
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        if [[ $line == *$'\t'* ]]; then
            cands+=("${line%%$'\t'*}")
            descs+=("${line#*$'\t'}")
        else
            cands+=("$line")
            descs+=("")
        fi
    done

    local word=${cur:${#lead}}
    if ((directive & 16)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$word")
        return 0
    fi
    if ((directive & 8)); then
        compopt -o filenames 2>/dev/null
        local f ext
        while IFS= read -r f; do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for ext in "${cands[@]}"; do
                [[ $f == *."$ext" ]] && COMPREPLY+=("$f") && break
            done
        done < <(compgen -f -- "$word")
        return 0
    fi
    if ((${#cands[@]} == 0)); then
        # Nothing to offer: file names, unless the program says they make no sense.
        ((directive & 4)) && compopt +o default 2>/dev/null
        return 0
    fi
    ((directive & 2)) && compopt -o nospace 2>/dev/null

    local i c width=0
    for ((i = 0; i < ${#cands[@]}; i++)); do
        c=${cands[i]}
        [[ -n $lead && $c == "$lead"* ]] && c=${c:${#lead}}
        cands[i]=$c
        ((${#c} > width)) && width=${#c}
    done
    if ((${#cands[@]} == 1)); then
        COMPREPLY=("${cands[0]}")
        return 0
    fi
    # Several candidates: show each with its description. Bash inserts only
    # their common prefix, which never reaches into a description.
    local entry cols=${COLUMNS:-80}
    for ((i = 0; i < ${#cands[@]}; i++)); do
        entry=${cands[i]}
        if [[ -n ${descs[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$width" "${cands[i]}" "${descs[i]}"
            ((${#entry} > cols - 1)) && entry="${entry:0:cols-5}...)"
        fi
        COMPREPLY+=("$entry")
    done
    return 0
}

complete -o default -F __@FUNC@_complete @NAME@
)BASH";

// "#compdef" must stay the very first line, because compinit looks for it there. The (Q) flags
// strip the shell quoting, so the program gets plain words, and PREFIX is the current word up to
// the cursor. _describe splits value from description at the first unescaped colon, hence "a:b" is
// passed as "a\:b:text". For directive 8 the candidates are extensions: go and md become the
// pattern "*.(go|md)". The final test tells the two ways of loading apart: autoloaded from fpath,
// the file runs as the function itself and must call it; sourced, it registers it.
constexpr std::string_view kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
# Load it with: source <(@NAME@ completion zsh)

_@FUNC@() {
    local prog=${(Q)words[1]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    local out
    out=$("$prog" @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null)
    local -a lines
    lines=("${(@f)out}")

    local directive=1
    if (( ${#lines} > 0 )) && [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    (( directive & 1 )) && return 1

    local line
    local -a described plain
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        if [[ $line == *$'\t'* ]]; then
            plain+=("${line%%$'\t'*}")
            described+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
        else
            plain+=("$line")
            described+=("${line//:/\\:}")
        fi
    done

    if (( directive & 16 )); then
        _files -/
        return
    fi
    if (( directive & 8 )); then
        _files -g "*.(${(j:|:)plain})"
        return
    fi
    if (( ${#plain} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    local -a opts
    (( directive & 2 )) && opts=(-S '')
    if (( @DESC@ )); then
        _describe -t values 'completions' described "${opts[@]}"
    else
        compadd "${opts[@]}" -- "${plain[@]}"
    fi
}

if [[ ${funcstack[1]} == _@FUNC@ ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @NAME@
fi
)ZSH";

// Fish itself splits a candidate line at the tab into value and description, so the lines are
// printed as received. The first token is the program and is removed from the arguments after
// being saved in `prog`. Registration uses -f, which turns off fish's own file names; that is why
// the function has to call __fish_complete_path when nothing was found and bit 4 is clear. The
// `complete -e` line drops earlier registrations, so loading the script twice does not list each
// candidate twice.
constexpr std::string_view kFish = R"FISH(# fish completion for @NAME@
# Load it with: @NAME@ completion fish | source

function __@FUNC@_complete
    set -l args (commandline -opc)
    set -l current (commandline -ct)
    set -l prog $args[1]
    set -e args[1]
    set -l out (command $prog @REQUEST@ $args $current 2>/dev/null)

    set -l directive 1
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $current
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        for ext in $out
            __fish_complete_suffix .$ext
        end
        return
    end

    set -l found
    for line in $out
        test -n "$line"; and set -a found $line
    end
    if test (count $found) -eq 0
        # Nothing to offer: file names, unless the program says they make no sense.
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path $current
        end
        return
    end
    printf '%s\n' $found
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)FISH";

// When a word is being typed, it is also the last element before the cursor, so it is dropped from
// `$before` and sent once as `$last`: "zembrant service st" gives `$before` = service and `$last`
// = st. The @( ) around the call keeps a one-line answer an array; otherwise [-1] would pick its
// last character. Each text gets a trailing blank unless bit 2 is set. The tip falls back to the
// value because CompletionResult does not accept an empty one.
constexpr std::string_view kPowerShell = R"PS(# powershell completion for @NAME@
# Load it with: @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the first is the program itself.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $prog = $words[0]
    $before = @()
    if ($words.Count -gt 1) { $before = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -ne '' -and $before.Count -gt 0) {
        $before = @($before | Select-Object -First ($before.Count - 1))
    }
    $last = $WordToComplete
    # Before 7.3 an empty argument never reached a native program.
    if ($last -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3.0') { $last = '""' }

    $lines = @(& $prog @REQUEST@ @before $last 2>$null)
    $directive = 1
    if ($lines.Count -gt 0 -and $lines[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $lines = @($lines | Select-Object -First ($lines.Count - 1))
    }
    if ($directive -band 1) { return }

    $results = @(foreach ($line in $lines) {
        if (-not $line) { continue }
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $tip = $value
        if ($parts.Count -gt 1 -and $parts[1]) { $tip = $parts[1] }
        if ($directive -band 2) { $text = $value } else { $text = "$value " }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $tip)
    })
    if ($results.Count -eq 0) {
        # An empty answer lets PowerShell offer file names; a blank one does not.
        if ($directive -band 4) { return [System.Management.Automation.CompletionResult]::new(' ', ' ', 'ParameterValue', ' ') }
        return
    }
    $results
}
)PS";

// Replaces the markers in a single pass from left to right. Inserted text is not scanned again, so
// a program name that itself contains "@" cannot trigger another replacement.
std::string fill(std::string_view script, std::string_view program, bool descriptions) {
  std::string func;
  // Only @FUNC@ uses this form: "my-tool" becomes "my_tool", which can be part of a function name
  // in the shells, while @NAME@ keeps the name unchanged. Distinct programs such as "my-tool" and
  // "my_tool" end up with the same function name.
  for (char c : program) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    func.push_back(word ? c : '_');
  }
  // Both words must select the command made by NewCompletionRequestCommand, the second one through
  // its alias.
  std::string_view request = descriptions ? "__complete" : "__completeNoDesc";
  std::string out;
  // The extra 256 bytes are only headroom for the inserted names; a longer result still grows as
  // needed.
  out.reserve(script.size() + 256);
  while (!script.empty()) {
    size_t at = script.find('@');
    if (at == std::string_view::npos) {
      out += script;
      break;
    }
    out += script.substr(0, at);
    // Leaves the view starting at the "@", which the starts_with tests below rely on.
    script.remove_prefix(at);
    if (script.starts_with("@NAME@")) {
      out += program;
      // Removal counts are the marker lengths, 6 here and 9 for "@REQUEST@"; a renamed marker
      // needs its count changed as well.
      script.remove_prefix(6);
    } else if (script.starts_with("@FUNC@")) {
      out += func;
      script.remove_prefix(6);
    } else if (script.starts_with("@DESC@")) {
      // Lands in the zsh arithmetic test `(( @DESC@ ))`, which picks _describe for 1 and compadd
      // for 0.
      out += descriptions ? "1" : "0";
      script.remove_prefix(6);
    } else if (script.starts_with("@REQUEST@")) {
      out += request;
      script.remove_prefix(9);
    } else {
      // An "@" of the shell's own syntax, as in "${lines[@]}" or PowerShell's "@(", is kept.
      // Removing one character also guarantees that the loop moves on.
      out.push_back('@');
      script.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// For "zembrant --loglevel=w" bash holds the pieces "--loglevel", "=" and "w". No blank lies
// between them, so the script joins them into one argument and records "--loglevel=" as the lead.
// The program answers "--loglevel=warn", from which the lead is cut, because bash replaces only
// the "w". The script is registered with `-o default`, so an empty reply would bring up file
// names; directives 1 and 4 switch that off with compopt.
std::string BashScript(std::string_view program, bool descriptions) { return fill(kBash, program, descriptions); }
std::string ZshScript(std::string_view program, bool descriptions) { return fill(kZsh, program, descriptions); }
std::string FishScript(std::string_view program, bool descriptions) { return fill(kFish, program, descriptions); }
std::string PowerShellScript(std::string_view program, bool descriptions) {
  return fill(kPowerShell, program, descriptions);
}

}  // namespace zembrant::command::internal
