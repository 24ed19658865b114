# bash completion for kelto. Kept in step with kelto's commands by
# tests/cli/manual_test.cpp.
_kelto() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local global="-h --help -V --version -k --keychain --password-file --no-session-cache"
  local commands="add generate find list most-recent set delete copy export import keychain base64 digest"
  local command="" sub="" i
  local -a keychain=()  # the -k of the line, for the services of that keychain
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -k|--keychain) keychain=(-k "${words[i+1]}"); ((i++)) ;;
      --password-file) ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; elif [[ -z $sub ]]; then sub=${words[i]}; fi ;;
    esac
  done
  case $prev in
    -k|--keychain|--from|--to)
      COMPREPLY=($(compgen -f -W "memory: secret-service: postgresql:" -- "$cur")); return ;;
    --password-file|--to-password-file|--new-password-file|-o|--output|-i|--input|--secret-file)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -s|--service)
      # The services the keychain holds; never a prompt (standard input is
      # not the terminal), nothing when it is locked without a password source.
      if [[ $command != keychain && $command != base64 && $command != digest ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$("${words[0]}" "${keychain[@]}" list --services 2>/dev/null </dev/null)" -- "$cur"))
        return
      fi ;;
  esac
  local options=""
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    add) options="-s --service -a --account -l --label -c --comment -D --description -g --generic --invalid -U --update --secret --secret-file" ;;
    generate) options="-s --service -a --account -l --label -c --comment -D --description -g --generic -U --update --length --classes --bytes -w --show-secret" ;;
    find) options="-s --service -a --account -w --show-secret --json --clip --clip-timeout" ;;
    list) options="-s --service -a --account --json --services" ;;
    most-recent) options="-s --service --modified --added -w --show-secret --json" ;;
    set) options="-s --service -a --account -l --label -c --comment -D --description -g --generic --valid --invalid --new-secret --secret" ;;
    delete) options="-s --service -a --account" ;;
    copy) options="--from --to --to-password-file -s --service -a --account -U --update -n --dry-run" ;;
    export) options="--with-secrets -o --output -s --service -a --account" ;;
    import) options="-i --input -s --service -a --account -U --update -n --dry-run" ;;
    keychain)
      case $sub in
        "") COMPREPLY=($(compgen -W "create info lock unlock verify passwd backup restore default" -- "$cur")); return ;;
        create) options="--kdf-memory --kdf-iterations --kdf-parallelism" ;;
        info) options="--json" ;;
        lock) options="--all" ;;
        passwd) options="--new-password-file" ;;
        backup) options="--to-password-file" ;;
        restore) options="--force" ;;
      esac ;;
    base64)
      if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "encode decode" -- "$cur")); return; fi
      options="--single-line" ;;
    digest)
      if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "sha256 sha512 sha3-256 sha1 md5" -- "$cur")); return; fi
      options="--text" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options -h --help" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _kelto kelto
