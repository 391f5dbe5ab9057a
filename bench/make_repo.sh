#!/usr/bin/env bash
# make_repo.sh DIR FILES CHANGED [UNTRACKED]: a deterministic repository of FILES committed
# files spread over directories, CHANGED of them modified afterwards, UNTRACKED new files.
set -euo pipefail
dir=$1 files=$2 changed=$3 untracked=${4:-0}
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
export HOME="$dir/.home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git init -q -b main .
git config user.name bench
git config user.email bench@example.invalid
git config core.fsmonitor false
awk -v n="$files" 'BEGIN { for (i = 0; i < n; i++) { d = sprintf("d%03d/e%02d", i % 997, i % 13); printf "%s\n", d } }' | sort -u | xargs mkdir -p
awk -v n="$files" 'BEGIN { for (i = 0; i < n; i++) { f = sprintf("d%03d/e%02d/file %06d.txt", i % 997, i % 13, i); print "content " f > f; close(f) } }'
git add -A
git commit -q -m initial
awk -v n="$files" -v c="$changed" 'BEGIN { if (c > 0) { step = int(n / c); if (step < 1) step = 1; for (i = 0; i < n && c > 0; i += step) { f = sprintf("d%03d/e%02d/file %06d.txt", i % 997, i % 13, i); print "changed" >> f; close(f); c-- } } }'
mkdir -p untracked
for ((i = 0; i < 50 && i < untracked; i++)); do mkdir -p "untracked/u$(printf %02d "$i")"; done
awk -v n="$untracked" 'BEGIN { for (i = 0; i < n; i++) { f = sprintf("untracked/u%02d/new %07d.txt", i % 50, i); printf "" > f; close(f) } }'
git status --porcelain=v2 -z >/dev/null  # refresh the index once, as a long-lived tree would be
