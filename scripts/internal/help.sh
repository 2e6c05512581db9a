# Sourced by the shell scripts, for their options. The help text of a script
# is its header comment: the comment lines after the first line, up to the
# first line that is not a comment.

# Prints the help text of the script $1.
print_help() {
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$1"
}

# answer_help SCRIPT ARG...: prints SCRIPT's help and exits 0 when the first
# argument is -h or --help.
answer_help() {
    script=$1
    shift
    case "${1:-}" in
        -h | --help) print_help "$script"; exit 0 ;;
    esac
}

# no_arguments SCRIPT ARG...: for a script that takes no arguments. Answers
# -h and --help, and refuses anything else with exit code 2 before the script
# does any of its work.
no_arguments() {
    answer_help "$@"
    script=$1
    shift
    if [ "$#" -gt 0 ]; then
        echo "$(basename "$script"): unknown argument: $1 (see --help)" >&2
        exit 2
    fi
}
