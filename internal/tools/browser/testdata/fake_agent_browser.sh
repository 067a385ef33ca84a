#!/bin/sh
# A stand-in for agent-browser: records its argument list and the environment it was given
# (one record per run, fields separated by the unit separator), then acts as FAKE_AB_MODE says.
us=$(printf '\037')
{
  printf 'ARGV'
  for a in "$@"; do printf '%s%s' "$us" "$a"; done
  printf '\n'
  printf 'ENV%s%s%s%s%s%s%s%s%s%s\n' "$us" "${AGENT_BROWSER_SKILLS_DIR-unset}" "$us" "${AGENT_BROWSER_SOCKET_DIR-unset}" \
    "$us" "${AGENT_BROWSER_EXECUTABLE_PATH-unset}" "$us" "${AGENT_BROWSER_PROFILE-unset}" "$us" "${AGENT_BROWSER_ARGS-unset}"
  # What an upload's files hold as it runs, and whether they are where the command was told.
  if [ "$1" = upload ]; then
    for a in "$@"; do
      [ -f "$a" ] && printf 'FILE%s%s%s%s\n' "$us" "$a" "$us" "$(cat "$a")"
    done
  fi
} >>"$FAKE_AB_LOG"
case "$FAKE_AB_MODE" in
  fail) printf 'boom\n' >&2; printf 'partial\n'; exit 3 ;;
  fail-empty) exit 1 ;;
  warn) printf 'just a warning\n' >&2 ;;
  sleep) exec sleep 30 ;;
  killed) kill -9 $$ ;;
  # A daemon that outlives the command, as the real program's does.
  daemon) exec node "$(dirname "$(readlink -f "$0")")/fake_ab_daemon.cjs" "$AGENT_BROWSER_SOCKET_DIR" "$@" ;;
  big) head -c 204801 /dev/zero | tr '\0' 'a' ;;
  badutf8) printf 'a\377\376b\303' ;;
  *) printf '{"success":true,"cmd":"%s"}\n' "$1" ;;
esac
