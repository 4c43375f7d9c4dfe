# bash completion for sockterm                                 -*- shell-script -*-
# Completes the options, playbook files for --record, any file for the TLS files, nothing
# for --wait's milliseconds and for the address (a host and port) and any file for the command file that may follow it.

_sockterm()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option=
    COMPREPLY=()

    # bash splits "--record=file" at the "=": the option is one or two words back.
    if [[ $cur == = && ${COMP_WORDS[COMP_CWORD-1]} == --* ]]; then
        option=${COMP_WORDS[COMP_CWORD-1]}
        cur=
    elif (( COMP_CWORD >= 2 )) && [[ ${COMP_WORDS[COMP_CWORD-1]} == = ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    elif (( COMP_CWORD >= 1 )); then
        option=${COMP_WORDS[COMP_CWORD-1]}
    fi

    case $option in
        -r | --record)
            local name IFS=$'\n'
            for name in $(compgen -f -- "$cur"); do
                [[ -d $name || $name == *.yaml || $name == *.yml ]] && COMPREPLY+=("$name")
            done
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --secret)
            COMPREPLY=($(compgen -e -- "$cur"))
            return 0
            ;;
        --wait)
            # milliseconds: nothing to offer
            return 0
            ;;
        --ca-file | --client-cert | --client-key)
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
    esac

    # Plain words so far, skipping options and the values of options; after "--" all are plain.
    local i plain=0 options_end=0
    for (( i = 1; i < COMP_CWORD; i++ )); do
        local word=${COMP_WORDS[i]}
        if (( options_end )); then
            (( plain++ ))
        elif [[ $word == -- ]]; then
            options_end=1
        elif [[ $word == -r || $word == --record || $word == --ca-file || $word == --client-cert ||
                $word == --client-key || $word == --secret || $word == --wait ]]; then
            (( i++ ))
            [[ ${COMP_WORDS[i]:-} == = ]] && (( i++ ))
        elif [[ $word != -* && $word != = ]]; then
            (( plain++ ))
        fi
    done

    if (( ! options_end )) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help --pretty --prompt --reconnect -r --record --secret -V --version --wait
            --ca-file --insecure --client-cert --client-key' -- "$cur"))
        return 0
    fi

    # The address is a host and port: nothing to offer. The command file is any file.
    if (( plain == 1 )); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _sockterm sockterm
