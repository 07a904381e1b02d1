# bash completion for quorvane-cli
# Generated from the program's command tree and options; do not edit.

_quorvane_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=()
    local i w skip=0 ended=0 top='version users things channels messages provision bootstrap help'
    COMPREPLY=()
    # The words before the cursor without the options and their values.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((skip)); then
            skip=0
        elif ((ended)); then
            words+=("$w")
        else
            case $w in
            --) ended=1 ;;
            -c | --content-type | -a | --http-prefix | -l | --limit | -n | --name | -o | --offset | -m | --quorvane-url | -t | --things-prefix | -u | --users-prefix | --count | --for | --interval) skip=1 ;;
            -*) ;;
            *) words+=("$w") ;;
            esac
        fi
    done
    ((skip)) && return 0
    if ((!ended)) && [[ $cur == -* ]]; then
        local own=
        case ${words[0]}/${words[1]} in
        messages/follow) own=' --count --for --from-start --interval' ;;
        esac
        COMPREPLY=($(compgen -W "-c --content-type -h --help -a --http-prefix -i --insecure -l --limit -n --name -o --offset -m --quorvane-url -t --things-prefix -u --users-prefix$own" -- "$cur"))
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
            users) COMPREPLY=($(compgen -W 'create get token update password' -- "$cur")) ;;
            things) COMPREPLY=($(compgen -W 'create get delete update connect disconnect connections' -- "$cur")) ;;
            channels) COMPREPLY=($(compgen -W 'create get update delete connections' -- "$cur")) ;;
            messages) COMPREPLY=($(compgen -W 'send read follow' -- "$cur")) ;;
            provision) COMPREPLY=($(compgen -W 'things channels connect test' -- "$cur")) ;;
            bootstrap) COMPREPLY=($(compgen -W 'add view update remove bootstrap' -- "$cur")) ;;
        esac
        ;;
    *)
        # The arguments of a command: "all" where an identifier or all is taken, file names
        # for provisioning files, and after "@" where an argument may be read from a file.
        local IFS=$'\n'
        case ${words[0]}/${words[1]}/$((${#words[@]} - 1)) in
        things/get/1|channels/get/1) COMPREPLY=($(compgen -W all -- "$cur")) ;;
        provision/things/1|provision/channels/1|provision/connect/1)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        users/get/1|users/update/1|users/update/2|users/password/3|things/create/1|things/create/2|things/get/2|things/delete/2|things/update/1|things/update/2|things/connect/3|things/disconnect/3|things/connections/2|channels/create/1|channels/create/2|channels/get/2|channels/update/1|channels/update/2|channels/delete/2|channels/connections/2|messages/send/3|messages/read/2|messages/follow/2|provision/things/2|provision/channels/2|provision/connect/2|bootstrap/add/1|bootstrap/add/2|bootstrap/view/2|bootstrap/update/1|bootstrap/update/2|bootstrap/remove/2|bootstrap/bootstrap/2)
            if [[ $cur == @* ]]; then
                COMPREPLY=($(compgen -f -- "${cur#@}"))
                COMPREPLY=("${COMPREPLY[@]/#/@}")
            fi
            ;;
        esac
        ;;
    esac
    return 0
}

complete -o default -F _quorvane_cli quorvane-cli
