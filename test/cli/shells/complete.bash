# bash complete.bash SCRIPT LINE...
# Loads a completion script and prints what it offers for each LINE, completed
# at its end: a line "== LINE", then one candidate a line. The words are split
# as readline splits them with the default COMP_WORDBREAKS: at blanks, and a
# flag's "=" becomes a word of its own.
source "$1" || exit 2
shift
for line in "$@"; do
    read -ra parts <<< "$line"
    [[ -z $line || $line == *" " ]] && parts+=("")
    COMP_WORDS=()
    for part in "${parts[@]}"; do
        if [[ $part == -*=* ]]; then
            COMP_WORDS+=("${part%%=*}" "=")
            [[ -n ${part#*=} ]] && COMP_WORDS+=("${part#*=}")
        else
            COMP_WORDS+=("$part")
        fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _tessary
    echo "== $line"
    for candidate in "${COMPREPLY[@]}"; do printf "%s\n" "$candidate"; done
done
