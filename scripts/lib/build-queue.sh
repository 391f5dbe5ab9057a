# Sourced by scripts/test.sh. Builds that later stages need, made one after another in the
# background while the release build's tests run: those mostly wait for git and for
# file-system events, and the builds run under SCHED_IDLE, taking the CPU the tests leave.
# Later stages' tests are slowed even by an idle-priority compile beside them (the musl
# binaries' tests under qemu took 2.5 times as long), so after the first wait the queue runs
# only while the command waits for it.
#   queue_start DIR NAME...  runs the function build_NAME for each NAME in turn, each one's
#                            output in DIR/NAME.log; a failed one does not stop the next
#   queue_wait NAME          lets the queue run until build_NAME is made, stops it again,
#                            prints the build's log and fails as it failed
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

queue_signal() {
  [[ -z $queue_pid ]] || kill "-$1" -- "-$queue_pid" 2>/dev/null || true
}

# A stopped process takes SIGTERM only once it runs again.
queue_stop() {
  queue_signal TERM
  queue_signal CONT
}

queue_wait() {
  local name=$1 waited=$SECONDS rc took
  queue_signal CONT
  while [[ ! -f $queue_dir/$name.done ]]; do
    if ! kill -0 "$queue_pid" 2>/dev/null && [[ ! -f $queue_dir/$name.done ]]; then
      cat "$queue_dir/queue.log" >&2
      echo "build queue: ended before building $name" >&2
      return 1
    fi
    sleep 1
  done
  queue_signal STOP
  read -r rc took <"$queue_dir/$name.done"
  cat "$queue_dir/$name.log" >&2
  echo "build queue: $name done $took s after it started (pauses included), $((SECONDS - waited)) s of them waited for here" >&2
  if ((rc != 0)); then
    echo "build queue: $name failed (exit $rc)" >&2
    return "$rc"
  fi
}
