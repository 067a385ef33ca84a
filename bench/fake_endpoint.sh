# The fake model endpoint of the whole-process benchmarks, sourced by them; they set work (a
# scratch folder), server (bench/fake_model_server) and the array pids, and close the
# descriptors and wait for pids when they end.

# Starts a fake endpoint of $2 deltas (then its mode and the mode's argument) on descriptor $1
# (its standard input: it stops when that closes) and sets url to its base URL.
start_server() {
  local fd=$1 n=$2
  shift 2
  mkfifo "$work/srv.$fd.in" "$work/srv.$fd.out"
  "$server" "$n" "$@" <"$work/srv.$fd.in" >"$work/srv.$fd.out" &
  pids+=($!)
  eval "exec $fd>\"$work/srv.$fd.in\""
  read -r word url <"$work/srv.$fd.out"
  [ "$word" = listening ] || { echo "fake_model_server did not start" >&2; exit 1; }
}
