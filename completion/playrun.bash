# bash completion for playrun                                  -*- shell-script -*-
# Completes the options, their values where a file or directory is meant, and
# playbook files (*.yaml, *.yml) for plain arguments.

# Directory names, and file names that end in one of the given suffixes (any file
# without suffixes), for the word being completed.
_playrun_files()
{
    local cur=$1 name suffix
    shift
    local IFS=$'\n'
    for name in $(compgen -f -- "$cur"); do
        if [[ -d $name ]] || (( $# == 0 )); then
            COMPREPLY+=("$name")
            continue
        fi
        for suffix in "$@"; do
            if [[ $name == *"$suffix" ]]; then
                COMPREPLY+=("$name")
                break
            fi
        done
    done
    # Quote names and mark directories; fails harmlessly outside a completion.
    compopt -o filenames 2>/dev/null
    return 0
}

_playrun()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option=
    COMPREPLY=()

    # bash splits "--long=value" at the "=": the option is one or two words back.
    if [[ $cur == = && ${COMP_WORDS[COMP_CWORD-1]} == --* ]]; then
        option=${COMP_WORDS[COMP_CWORD-1]}
        cur=
    elif (( COMP_CWORD >= 2 )) && [[ ${COMP_WORDS[COMP_CWORD-1]} == = ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    elif (( COMP_CWORD >= 1 )); then
        option=${COMP_WORDS[COMP_CWORD-1]}
    fi

    # After "--" every word is a playbook.
    local i
    for (( i = 1; i < COMP_CWORD; i++ )); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _playrun_files "$cur" .yaml .yml
            return 0
        fi
    done

    case $option in
        -j | --output-junit | -S | --save-vars | --ca-file | --client-cert | --client-key)
            _playrun_files "$cur"
            return 0
            ;;
        --report-html)
            _playrun_files "$cur" .html
            return 0
            ;;
        --last-failed | --durations | --merge)
            _playrun_files "$cur" .xml
            return 0
            ;;
        -J | --jobs)
            COMPREPLY=($(compgen -W "auto" -- "$cur"))
            return 0
            ;;
        --jobs-order)
            COMPREPLY=($(compgen -W "given finish" -- "$cur"))
            return 0
            ;;
        --filter | --tag | --exclude-tag | --shard | --retries | --repeat | --secret)
            # A free value: nothing sensible to offer.
            return 0
            ;;
        --setup | --teardown)
            _playrun_files "$cur" .yaml .yml
            return 0
            ;;
        -L | --load-vars)
            _playrun_files "$cur" .json
            return 0
            ;;
        -p | --path | -T | --tmp-dir)
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        -n | --name | -s | --server-address | -t | --timeout-multiplier | -w | --websocket-address)
            # A free value: nothing sensible to offer.
            return 0
            ;;
    esac

    if [[ $cur == -* ]]; then
        local options='-d --dump -h --help -j --output-junit -l --loop -L --load-vars -n --name
            -p --path -s --server-address -S --save-vars -t --timeout-multiplier -T --tmp-dir
            -V --version -v -w --websocket-address -k --keep-going --list --filter --tag
            --exclude-tag --shard --last-failed --retries --repeat --setup --teardown -J --jobs --jobs-order
            --durations --merge --trace --secret --report-html --strict
            --ca-file --insecure --client-cert --client-key'
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi

    # The plain words of --merge are the reports it merges.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        if [[ ${COMP_WORDS[i]} == --merge ]]; then
            _playrun_files "$cur" .xml
            return 0
        fi
    done
    _playrun_files "$cur" .yaml .yml
}

complete -F _playrun playrun
