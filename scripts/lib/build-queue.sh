# Sourced by scripts/test.sh. Builds that later stages need, made one after another in the
# background while the earlier stages run their tests. Those tests mostly wait for git and
# for file-system events; the builds run under SCHED_IDLE and take only the CPU the tests
# leave, so that the tests see the machine as before and the compiles cost little time.
#   queue_start DIR NAME...  runs the function build_NAME for each NAME in turn, each one's
#                            output in DIR/NAME.log; a failed one does not stop the next
#   queue_wait NAME          waits for build_NAME, then prints its log; fails as it failed
# The queue runs in a process group of its own, ended with the shell that started it.
queue_dir=
queue_pid=

queue_start() {
  queue_dir=$1
  shift
  rm -rf "$queue_dir"
  mkdir -p "$queue_dir"
  # A process group of its own (job control on just for this), so that an early exit of the
  # command ends every compiler and test program the queue has started.
  set -m
  (
    set +m +e
    exec </dev/null >>"$queue_dir/queue.log" 2>&1
    chrt --idle -p 0 "$BASHPID" || renice -n 19 -p "$BASHPID"
    ionice -c 3 -p "$BASHPID" || true
    for name in "$@"; do
      local start=$SECONDS
      # In the background and waited for: errexit holds inside, as it would not under `if`.
      (set -e; "build_$name") >"$queue_dir/$name.log" 2>&1 &
      wait $!
      echo "$? $((SECONDS - start))" >"$queue_dir/$name.tmp"
      mv "$queue_dir/$name.tmp" "$queue_dir/$name.done"
    done
  ) &
  queue_pid=$!
  set +m
  trap queue_stop EXIT
}

queue_stop() {
  [[ -z $queue_pid ]] || kill -- "-$queue_pid" 2>/dev/null || true
  return 0
}

queue_wait() {
  local name=$1 waited=$SECONDS rc took
  while [[ ! -f $queue_dir/$name.done ]]; do
    if ! kill -0 "$queue_pid" 2>/dev/null && [[ ! -f $queue_dir/$name.done ]]; then
      cat "$queue_dir/queue.log" >&2
      echo "build queue: ended before building $name" >&2
      return 1
    fi
    sleep 1
  done
  read -r rc took <"$queue_dir/$name.done"
  cat "$queue_dir/$name.log" >&2
  echo "build queue: $name took $took s in the background, $((SECONDS - waited)) s of it waited for here" >&2
  if ((rc != 0)); then
    echo "build queue: $name failed (exit $rc)" >&2
    return "$rc"
  fi
}
