# bash completion for zelvo, zelvo-agent and zelvo-devserver            -*- shell-script -*-

_zelvo()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="login start stop status detect earnings logout agent forge stats leaderboard ticket tickets
        logs config pause resume"
    local settings="run_when_idle busy_cpu_percent max_parallel_tasks run_on_battery active_hours"
    local forge_commands="list new chat search share summary points buy"
    local scenarios="science ai ecommerce mechanical eda game dev research"

    # The sub-command (and for forge its sub-command) is the first word that is no option.
    local i word command="" forge_command="" positionals=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -s | --server | -u | --username | -p | --password | --upstream-url | --upstream-key | --port | -n | --limit | \
                --lines | --unset)
                ((i++)) ;;  # skips the option's value
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                elif [[ $command == forge && -z $forge_command ]]; then
                    forge_command=$word
                else
                    ((positionals++))
                fi
                ;;
        esac
    done

    case $prev in
        --unset)
            COMPREPLY=($(compgen -W "$settings" -- "$cur"))
            return ;;
        -s | --server | -u | --username | -p | --password | --upstream-url | --upstream-key | --port | -n | --limit | \
            --lines)
            COMPREPLY=()
            return ;;
    esac

    local options="-h --help" words=""
    case $command in
        "") options="-h --help --version" words=$commands ;;
        login) options+=" -s --server -u --username -p --password --upstream-url --upstream-key" ;;
        start) options+=" -f --foreground" ;;
        detect) options+=" --json" ;;
        agent) options+=" --port" ;;
        leaderboard) options+=" -n --limit" ;;
        status) options+=" --json" ;;
        logs) options+=" -n --lines -f --follow" ;;
        config)
            options+=" --unset"
            case $positionals in
                0) words=$settings ;;
                1) [[ $prev == run_when_idle || $prev == run_on_battery ]] && words="true false" ;;
            esac
            ;;
        forge)
            case $forge_command in
                "") words=$forge_commands ;;
                new) ((positionals == 0)) && words=$scenarios ;;
            esac
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}
complete -F _zelvo zelvo

_zelvo_agent()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    ((COMP_CWORD == 1)) || return
    COMPREPLY=($(compgen -W "--port=" -- "$cur"))
    [[ ${COMPREPLY[0]} == --port= ]] && compopt -o nospace 2>/dev/null
}
complete -F _zelvo_agent zelvo-agent

_zelvo_devserver()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --db)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --host | --port | --user | --task-interval | --task-mix | --rate | --initial-points | --buy-limit | \
            --node-timeout | --heartbeat-interval | --chaos | --chaos-delay | --seed | \
            --idle-timeout | --max-connections | --token-lifetime)
            COMPREPLY=()
            return ;;
    esac
    local options="--db --host --port --user --task-interval --task-mix --rate --initial-points --buy-limit
        --node-timeout --heartbeat-interval --chaos --chaos-delay --seed
        --idle-timeout --max-connections --token-lifetime --access-log -h --help"
    if [[ ${COMP_WORDS[1]} == adduser && COMP_CWORD -gt 1 ]]; then
        options="--db -h --help"
    elif ((COMP_CWORD == 1)) && [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "adduser" -- "$cur"))
        return
    fi
    [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _zelvo_devserver zelvo-devserver
