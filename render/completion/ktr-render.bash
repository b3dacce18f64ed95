# bash completion for ktr-render: its options, the values of the options
# that take a word, and the factory presets' names, which come from the
# program itself so that they are always the ones it accepts.
# The option list must match `ktr-render --help` (tests/render/DocumentationTests.cpp).

_ktr_render_options='-o --output-dir --output --format --bits --no-dither --overwrite --skip-existing
    --preset --input --ceiling --release --colour --release-mode --lookahead --target-lufs --album
    --codecs --codec-safe --delivery --list-deliveries
    --json --json-lines -q --quiet -j --jobs --list-presets -h --help --version'

# The names in the listing stand between the group and the "input" column:
#  3  Master   Streaming safe       input  +4.0 dB  ceiling ...
_ktr_render_preset_names()
{
    "$1" --list-presets 2> /dev/null \
        | sed -nE 's/^ *[0-9]+ +[^ ]+ +(.*[^ ]) +input +[-+]?[0-9].*$/\1/p'
}

_ktr_render()
{
    local program=$1 cur=$2 prev=$3
    COMPREPLY=()

    # --name=value arrives as three words: --name, "=" and the value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    case $prev in
        --preset)
            # Names hold spaces: each is offered quoted for the shell, unless
            # the word was opened with a quote, which readline then closes.
            local name quoted=
            [[ ${COMP_WORDS[COMP_CWORD]} == [\"\']* ]] && quoted=yes
            [[ $quoted ]] || cur=${cur//\\/}
            while IFS= read -r name; do
                if [[ ${name,,} == "${cur,,}"* ]]; then
                    if [[ $quoted ]]; then
                        COMPREPLY+=("$name")
                    else
                        COMPREPLY+=("$(printf '%q' "$name")")
                    fi
                fi
            done < <(_ktr_render_preset_names "$program")
            return
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'wav flac' -- "$cur")
            return
            ;;
        --bits)
            mapfile -t COMPREPLY < <(compgen -W '16 24 32' -- "$cur")
            return
            ;;
        --colour)
            mapfile -t COMPREPLY < <(compgen -W 'clean warm tape' -- "$cur")
            return
            ;;
        --release-mode)
            mapfile -t COMPREPLY < <(compgen -W 'manual auto' -- "$cur")
            return
            ;;
        --delivery)
            mapfile -t COMPREPLY < <(compgen -W 'streaming podcast broadcast broadcast-us' -- "$cur")
            return
            ;;
        --codecs)
            # a comma-separated list: complete its last item
            local done=${cur%"${cur##*,}"}
            mapfile -t COMPREPLY < <(compgen -P "$done" -W 'aac mp3 opus' -- "${cur##*,}")
            return
            ;;
        -o | --output-dir)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        --output)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --input | --ceiling | --release | --lookahead | --target-lufs | -j | --jobs)
            # a number
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_ktr_render_options" -- "$cur")
        return
    fi

    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _ktr_render ktr-render
