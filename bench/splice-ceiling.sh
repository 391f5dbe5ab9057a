#!/usr/bin/env bash
# splice-ceiling.sh [REPO]: what a delta read costs against the complete read, by the number and
# kind of its pathspec items, to set the delta's item ceiling (DELTA_ITEM_CEILING) and its
# grouping (DELTA_GROUP_AT). The watcher's status command with GIT_OPTIONAL_LOCKS=0 and
# GIT_LITERAL_PATHSPECS=1, timed by `hyperfine -N` on two pinned cores, limited to N tracked
# files spread over as many directories, to N directories, to N files of one package (a directory
# of directories) and of one module (a directory of files), to that directory; and the complete
# read.
#
# REPO defaults to the bench's mono tree (200,000 tracked files in 10,000 directories), made by
# bench/node/repos.js under build/bench-repos/ when missing.
#
#   TARNEL_BENCH_CORES=12,13   the cores
#   TARNEL_BENCH_COUNTS="1 10 30 100 300 1000"   the item counts
#   TARNEL_BENCH_RUNS=20       hyperfine's runs of each command (3 warm-up runs first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cores=${TARNEL_BENCH_CORES:-12,13}
counts=${TARNEL_BENCH_COUNTS:-1 10 30 100 300 1000}
runs=${TARNEL_BENCH_RUNS:-20}
repo=${1:-}
if [[ -z "$repo" ]]; then
  repo=$root/build/bench-repos/mono
  [[ -d "$repo/.git" ]] || taskset -c "$cores" node bench/node/repos.js "$root/build/bench-repos" mono
fi
command -v hyperfine >/dev/null || { echo "splice-ceiling.sh: hyperfine is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 LC_ALL=C GIT_OPTIONAL_LOCKS=0 GIT_LITERAL_PATHSPECS=1
mkdir -p "$HOME"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE XDG_CONFIG_HOME
cd "$repo"
status="git status --porcelain=v2 --branch --untracked-files=all --no-ahead-behind -z"

git ls-files -z | tr '\0' '\n' >"$work/files"
total=$(wc -l <"$work/files")
# One file of each of N directories, spread evenly over the index.
spread() {
  awk -F/ -v n="$1" -v total="$total" 'BEGIN { step = total / n; next_at = 0 }
    NR - 1 >= next_at { dir = $0; sub("/[^/]*$", "", dir); if (!(dir in seen)) { seen[dir] = 1; print; next_at += step } }' \
    "$work/files" | head -n "$1"
}
# The directories of N of those files.
directories() { spread "$1" | sed 's|/[^/]*$||'; }
# N files of the largest directory one level above the files (a package, in mono).
one_directory() {
  local top
  top=$(sed 's|/[^/]*/[^/]*$||' "$work/files" | sort | uniq -c | sort -rn | awk 'NR == 1 { print $2 }')
  grep "^$top/" "$work/files" | awk -v n="$1" 'NR % 7 == 1' | head -n "$1"
  echo "$top" >"$work/package"
}

args=(-N --style basic --warmup 3 --runs "$runs" --export-json "$work/times.json")
names=()
commands=()
add() { names+=("$1"); commands+=("$2"); }
add "complete read" "$status"
for n in $counts; do add "$n files in $n directories" "$status -- $(spread "$n" | tr '\n' ' ')"; done
for n in 1 10 30 100; do add "$n directories" "$status -- $(directories "$n" | tr '\n' ' ')"; done
for n in 10 30; do add "$n files of one package" "$status -- $(one_directory "$n" | tr '\n' ' ')"; done
add "that package as one directory" "$status -- $(cat "$work/package")"
module=$(head -n 1 "$work/files" | sed 's|/[^/]*$||')
for n in 3 9; do add "$n files of one module" "$status -- $(grep "^$module/[^/]*$" "$work/files" | head -n "$n" | tr '\n' ' ')"; done
add "that module as one directory" "$status -- $module"
add "the package's module directories (20)" "$status -- $(grep "^$(cat "$work/package")/" "$work/files" | sed 's|/[^/]*$||' | sort -u | tr '\n' ' ')"

echo "repo: $repo ($total tracked files), cores $cores, $(git --version)"
hyperfine_args=("${args[@]}")
for i in "${!commands[@]}"; do hyperfine_args+=(-n "${names[$i]}" "${commands[$i]}"); done
taskset -c "$cores" hyperfine "${hyperfine_args[@]}" >/dev/null
node -e '
  const { results } = require(process.argv[1]);
  const full = results[0].mean;
  console.log("| pathspec | mean ms | ± ms | ratio to the complete read |");
  console.log("|---|---:|---:|---:|");
  for (const r of results) {
    console.log(`| ${r.command} | ${(r.mean * 1e3).toFixed(1)} | ${(r.stddev * 1e3).toFixed(1)} | ${(r.mean / full).toFixed(2)} |`);
  }' "$work/times.json"
