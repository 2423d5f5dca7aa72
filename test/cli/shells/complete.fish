# fish --no-config complete.fish SCRIPT LINE...
# Loads a completion script and prints what fish offers for each LINE,
# completed at its end: a line "== LINE", then one candidate a line.
source $argv[1]; or exit 2
for line in $argv[2..-1]
    echo "== $line"
    complete -C "$line" | string replace -r '\t.*' ''
end
exit 0  # the status of the last replacement says nothing
