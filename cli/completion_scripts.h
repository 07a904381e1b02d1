// The fixed text of the completion scripts (completion.cpp fills in their generated parts, each
// named in the text as @@NAME@@; one that stands alone on its line is a block of lines).
#pragma once

#include <string_view>

namespace qv::cli::completion {

// bash splits the line at the characters of COMP_WORDBREAKS, "@" among them, so "@doc.json"
// arrives as the two words "@" and "doc.json" (and an e-mail address as three).
// _quorvane_cli_words puts the words back together as the program sees them, from where each one
// stands on the line; what is offered is then cut to the part of the word that readline replaces.
// That part starts at the word's last "@" and takes the "@" with it (readline keeps "@" with the
// text after it), so an offer "@doc.json" keeps its "@" on the line. Names after "@" are quoted
// here, not by readline, which would write "\@" (it quotes "@" in file names).
inline constexpr std::string_view kBashScript = R"sh(# bash completion for @@PROG@@
# Generated from the program's command tree and options; do not edit.

_quorvane_cli_words() {
    local line=$COMP_LINE w i blank
    _qv_words=() _qv_cword=-1
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        blank=${line%%[![:space:]]*}
        line=${line#"$blank"}
        line=${line#"$w"}
        # A piece that follows the one before it without a blank is part of the same word.
        if ((i > 0)) && [[ -z $blank ]]; then
            _qv_words[-1]+=$w
        else
            _qv_words+=("$w")
        fi
        ((i == COMP_CWORD)) && _qv_cword=$((${#_qv_words[@]} - 1))
    done
    if ((_qv_cword < 0)); then
        _qv_words+=("")
        _qv_cword=$((${#_qv_words[@]} - 1))
    fi
}

# The names of the profiles of saved logins, as the program itself lists them.
_quorvane_cli_profiles() {
    "${COMP_WORDS[0]}" auth status --all -F tsv --fields name --no-headers 2>/dev/null
}

# The files and folders whose names begin with $1, the text typed after "@", offered with the "@"
# and quoted as the line needs them (after an opening quote, the name alone: readline closes the
# quote). The shell does not expand "~" after "@" and the program reads the path as it is, so a
# leading "~" is offered as the home folder written out. A folder ends in "/", with no blank after.
_quorvane_cli_at_files() {
    local raw=$1 path= quote= c i f
    case $raw in
    \"* | \'*) quote=${raw:0:1} raw=${raw:1} ;;
    esac
    for ((i = 0; i < ${#raw}; i++)); do
        c=${raw:i:1}
        if [[ $c == \\ && $quote != \' ]] && ((i + 1 < ${#raw})); then
            i=$((i + 1))
            c=${raw:i:1}
        fi
        path+=$c
    done
    [[ $path == "~" || $path == "~/"* ]] && path=$HOME${path#"~"}
    local IFS=$'\n'
    local -a found=($(compgen -f -- "$path"))
    for f in "${found[@]}"; do
        [[ -d $f ]] && f+=/
        if [[ -n $quote ]]; then
            COMPREPLY+=("$f")
        else
            printf -v f '%q' "$f"
            COMPREPLY+=("@$f")
        fi
    done
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
}

_quorvane_cli() {
    local -a _qv_words
    local _qv_cword
    _quorvane_cli_words
    local cur=${_qv_words[_qv_cword]}
    # What readline replaces: bash's own current piece, with the "@" right before it; of a piece
    # made of break characters, its last "@" or nothing. The start of the word before it stays.
    local rep=${COMP_WORDS[COMP_CWORD]}
    if [[ -n $rep && -z ${rep//[@:=<>;|&(]/} ]]; then
        [[ $rep == *@ ]] && rep=@ || rep=
    elif ((COMP_CWORD > 0)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == *@ && $cur == *"@$rep" ]]; then
        rep=@$rep
    fi
    local keep=${cur%"$rep"}
    local -a words=()
    local i w skip=0 ended=0 top=@@TOP@@
    COMPREPLY=()
    # The words before the cursor without the options and their values.
    for ((i = 1; i < _qv_cword; i++)); do
        w=${_qv_words[i]}
        if ((skip)); then
            skip=0
        elif ((ended)); then
            words+=("$w")
        else
            case $w in
            --) ended=1 ;;
            @@VALUED@@) skip=1 ;;
            -*) ;;
            *) words+=("$w") ;;
            esac
        fi
    done
    if ((skip)); then
        # The value of an option: the output formats are offered by name.
        case ${_qv_words[_qv_cword - 1]} in
        -F | --format) COMPREPLY=($(compgen -W @@FORMATS@@ -- "$cur")) ;;
        --profile) COMPREPLY=($(compgen -W "$(_quorvane_cli_profiles)" -- "$cur")) ;;
        esac
        return 0
    fi
    if ((!ended)) && [[ $cur == -* ]]; then
        local own=
        ((${#words[@]})) || own=@@VERSION@@
        case ${words[0]}/${words[1]} in
@@OWN@@
        esac
        COMPREPLY=($(compgen -W @@FLAGS@@"$own" -- "$cur"))
        return 0
    fi
    if [[ ${words[0]} == help ]]; then
        words=("${words[@]:1}")
        top=${top/ help/}
        ((${#words[@]} > 1)) && return 0
    fi
    case ${#words[@]} in
    0) COMPREPLY=($(compgen -W "$top" -- "$cur")) ;;
    1)
        case ${words[0]} in
@@GROUPS@@
        esac
        ;;
    *)
        # The arguments of a command: "all" where an identifier or all is taken, file names
        # for provisioning files, and after "@" where an argument may be read from a file.
        local IFS=$'\n'
        case ${words[0]}/${words[1]}/$((${#words[@]} - 1)) in
        @@ALL@@) COMPREPLY=($(compgen -W all -- "$cur")) ;;
        @@PROFILE@@) COMPREPLY=($(compgen -W "$(_quorvane_cli_profiles)" -- "$cur")) ;;
        @@FILE@@)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        @@ATFILE@@) [[ $cur == @* ]] && _quorvane_cli_at_files "${cur#@}" ;;
        esac
        ;;
    esac
    [[ -n $keep ]] && COMPREPLY=("${COMPREPLY[@]#"$keep"}")
    return 0
}

complete -o default -F _quorvane_cli @@PROG@@
)sh";

inline constexpr std::string_view kZshScript = R"sh(#compdef @@PROG@@
# zsh completion for @@PROG@@
# Generated from the program's command tree and options; do not edit.

# The names of the profiles of saved logins, as the program itself lists them.
@@FN@@_profiles() {
    local -a names
    names=(${(f)"$($_qv_prog auth status --all -F tsv --fields name --no-headers 2>/dev/null)"})
    compadd -a names
}

@@FN@@() {
    # The program as typed: the words of the arguments' state no longer hold it.
    local _qv_prog=$words[1]
    local curcontext=$curcontext state line
    typeset -A opt_args
    local -a opts=(
@@OPTS@@
    )
    _arguments -C -s $opts '1: :->group' '2: :->command' '*:: :->args' && return 0
    case $state in
    group)
        local -a groups=(
@@GROUPS@@
        )
        _describe -t groups 'group' groups
        ;;
    command)
        local -a cmds
        case $line[1] in
@@COMMANDS@@
        esac
        (( $#cmds )) && _describe -t commands 'command' cmds
        ;;
    args)
        # $line holds the words that are not options, the one under the cursor last.
        case $line[1]/$line[2]/$((${#line} - 2)) in
        @@ALL@@) compadd all ;;
        @@PROFILE@@) @@FN@@_profiles ;;
        @@FILE@@) _files ;;
        @@ATFILE@@)
            # The shell does not expand "~" after "@", and the program reads the path as it is:
            # a leading "~" is completed as the home folder written out.
            compset -P '@' || return 1
            [[ $PREFIX == '~' || $PREFIX == '~/'* ]] && PREFIX=$HOME${PREFIX#'~'}
            _files
            ;;
        esac
        ;;
    esac
}

@@FN@@ "$@"
)sh";

inline constexpr std::string_view kFishScript = R"sh(# fish completion for @@PROG@@
# Generated from the program's command tree and options; do not edit.

# The words before the cursor that are neither options nor their values, the program's name left out.
function __quorvane_cli_words
    set -l skip 0
    set -l ended 0
    for w in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if test $ended = 1
            echo -- $w
        else
            switch $w
                case --
                    set ended 1
                case@@VALUED@@
                    set skip 1
                case '-*'
                case '*'
                    echo -- $w
            end
        end
    end
end

# True when the words so far are the given ones followed by $argv[1] more.
function __quorvane_cli_at
    set -l more $argv[1]
    set -e argv[1]
    set -l words (__quorvane_cli_words)
    test (count $words) -eq (math (count $argv) + $more); or return 1
    for i in (seq (count $argv))
        test "$words[$i]" = "$argv[$i]"; or return 1
    end
end

# File names after "@", where an argument may be read from a file: the path typed after "@"
# without its escapes (fish escapes what it inserts). The shell does not expand "~" after "@", and
# the program reads the path as it is, so a leading "~" is completed as the home folder written out.
function __quorvane_cli_at_file
    set -l token (commandline -ct)
    string match -q -- '@*' $token; or return
    set -l path (string unescape -- (string sub -s 2 -- $token))
    set path (string replace -r -- '^~(?=/|$)' $HOME $path)
    for f in (__fish_complete_path $path)
        echo -- @$f
    end
end

# The names of the profiles of saved logins, as the program itself lists them.
function __quorvane_cli_profiles
    set -l prog (commandline -opc)[1]
    command $prog auth status --all -F tsv --fields name --no-headers 2>/dev/null
end

complete -c @@PROG@@ -f
)sh";

} // namespace qv::cli::completion
