# zsh -f complete.zsh DIR LINE...
# Prints what zsh offers for each LINE, completed at its end: a line
# "== LINE", then one candidate a line. DIR holds the completion function
# (_tessary) and receives zsh's scratch files. The lines are typed into an
# interactive zsh on a pseudo-terminal, since completion runs only inside the
# line editor; a wrapper around compadd writes down every candidate offered.
zmodload zsh/zpty || exit 2
dir=$1
shift
hits=$dir/hits

# Waits until the shell has read everything typed so far: it runs a command
# that writes a mark after the candidates.
settle() {
  zpty -w z "print -r -- '<done>' >> ${(q)hits}"
  local i
  for i in {1..200}; do
    grep -q '<done>' $hits 2>/dev/null && return 0
    sleep 0.05
  done
  print -u2 "zsh did not answer"
  exit 3
}

run() {
  : > $hits
  zpty -w z "$1"
  settle
}

zpty z zsh -f -i
run "PS1='' PS2=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)dir}/zcompdump"
run "compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi
  local -a found; builtin compadd -A found \"\$@\"; print -rl -- \$found >> ${(q)hits}
  builtin compadd \"\$@\"
}"
run "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no; LISTMAX=10000"
for line in "$@"; do
  : > $hits
  # Complete, then clear the line (^U).
  zpty -w -n z "$line"$'\t'$'\x15'
  settle
  print -r -- "== $line"
  grep -v '<done>' $hits | sort -u
done
zpty -d z
