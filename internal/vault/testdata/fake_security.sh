#!/bin/sh
# Stands in for macOS's `security` tool in tests. Items live beside the script as
# items/<service>.<account>; the file `mode` beside it makes every call fail (deny) or hang.
dir=$(dirname "$0")
cmd=$1
shift
echo "$cmd" >> "$dir/calls"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  deny) echo "security: User interaction is not allowed." >&2; exit 36 ;;
  hang) exec sleep 600 ;;
esac
service=
account=
password=
while [ $# -gt 0 ]; do
  case "$1" in
    -s) service=$2; shift 2 ;;
    -a) account=$2; shift 2 ;;
    -w) if [ "$cmd" = add-generic-password ]; then password=$2; shift 2; else shift; fi ;;
    *) shift ;;
  esac
done
item="$dir/items/$service.$account"
case "$cmd" in
  find-generic-password)
    if [ ! -f "$item" ]; then
      echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2
      exit 44
    fi
    cat "$item" ;;
  add-generic-password)
    mkdir -p "$dir/items"
    printf '%s\n' "$password" > "$item" ;;
  *) exit 2 ;;
esac
