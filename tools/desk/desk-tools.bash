# bash completion of the desk tools updpkg and devsim: their commands, and
# each command's options. Both are read from the tool's own --help, so that
# they are the ones the tool parses; operands complete as file names.
_updater_desk_tool() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} command= i words
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    words=$("$tool" --help 2>/dev/null | sed -n "s/^ \{1,\}${tool##*/} \([a-z][a-z-]*\).*/\1/p")
    COMPREPLY=($(compgen -W "$words --help --version" -- "$cur"))
  elif [[ $cur == -* ]]; then
    words=$("$tool" "$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -o bashdefault -F _updater_desk_tool updpkg devsim
