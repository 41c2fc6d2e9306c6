# Sourced by the tests that keep every core busy on purpose, as a loaded
# machine would.
#
#   start_spinners   one process per core, spinning until stop_spinners or
#                    until the sourcing script is gone (killed before its
#                    trap could run); their ids are added to `spinner_pids`
#   stop_spinners    ends them

spinner_pids=()

start_spinners() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    sh -c 'while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done; done' \
      spinner "$$" &
    spinner_pids+=($!)
  done
}

stop_spinners() {
  local pid
  for pid in "${spinner_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  spinner_pids=()
}
