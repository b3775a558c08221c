# Shell helpers for test scripts: source it.

# Waits up to $2 seconds for the fixed text $1 in file $3.
wait_for() {
  for _ in $(seq 1 $(( $2 * 10 ))); do
    grep -qF -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
