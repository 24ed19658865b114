#!/usr/bin/env bash
# A pinentry that answers from a script instead of a user, speaking the
# Assuan commands kelto-secret-service sends (SETTITLE, SETDESC, SETPROMPT,
# SETERROR, GETPIN, BYE). Each run takes the next line of
# $HOME/pinentry-answers: "pin TEXT" types TEXT, "cancel" cancels. Every
# command it was sent is appended to $HOME/pinentry-log (GETPIN's answer is
# not).
answers="$HOME/pinentry-answers"
log="$HOME/pinentry-log"
runs="$HOME/pinentry-runs"
n=$(( $(cat "$runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$runs"
answer="$(sed -n "${n}p" "$answers" 2>/dev/null)"
echo "OK Pleased to meet you"
while IFS= read -r line; do
  echo "$n: $line" >>"$log"
  case "$line" in
    GETPIN)
      case "$answer" in
        "pin "*) printf 'D %s\nOK\n' "${answer#pin }" ;;
        *) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
      esac ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo "OK" ;;
  esac
done
