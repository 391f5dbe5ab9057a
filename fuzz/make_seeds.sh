#!/usr/bin/env bash
# make_seeds.sh OUT: writes a seed corpus for parse_status_fuzz into OUT. Most seeds are what
# git really writes in small repositories made here; the rest are hand-made shapes that git
# writes rarely (64-digit ids, copies, every submodule flag) or never (edge cases of the rules).
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work GIT_CONFIG_NOSYSTEM=1 LC_ALL=C GIT_OPTIONAL_LOCKS=0
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE XDG_CONFIG_HOME

g() { git -c user.name=t -c user.email=t@t -c protocol.file.allow=always "$@"; }
snap() {  # snap REPO NAME [extra status options]
  local repo=$1 name=$2
  shift 2
  (cd "$repo" && git status --porcelain=v2 --branch --untracked-files=all --no-ahead-behind -z "$@") \
    >"$out/git-$name"
}

r=$work/empty
g init -q -b main "$r"
snap "$r" empty

printf 'a' >"$r/with space.txt"
mkdir -p "$r/dir/sub" "$r/d$(printf '\303\274')"
printf 'b' >"$r/dir/sub/nested file"
printf 'c' >"$r/d$(printf '\303\274')/$(printf '\342\202\254 \377 bad')"
snap "$r" untracked-no-commits

r=$work/work
g init -q -b main "$r"
for f in a b c d e; do printf 'line one of %s, long enough to be seen as renamed\n' "$f" >"$r/$f.txt"; done
printf '*.o\n' >"$r/.gitignore"
g -C "$r" add -A
g -C "$r" commit -q -m one
snap "$r" clean
g -C "$r" mv a.txt "renamed a.txt"
cp "$r/b.txt" "$r/copy of b.txt"
g -C "$r" add "copy of b.txt"
printf 'more\n' >>"$r/c.txt"
g -C "$r" add c.txt
printf 'more again\n' >>"$r/c.txt"
g -C "$r" rm -q d.txt
rm "$r/e.txt"
ln -s b.txt "$r/e.txt"
printf 'x' >"$r/obj.o"
printf 'x' >"$r/new file"
snap "$r" changes
snap "$r" changes-ignored --ignored
# Copies are looked for among changed files only.
printf 'changed\n' >>"$r/b.txt"
g -C "$r" add b.txt
(cd "$r" && git -c status.renames=copies status --porcelain=v2 --branch --untracked-files=all -z) \
  >"$out/git-copies"
g -C "$r" checkout -q --detach 2>/dev/null || true
snap "$r" detached

r=$work/conflict
g init -q -b main "$r"
printf 'base\n' >"$r/f.txt"
printf 'base\n' >"$r/g.txt"
g -C "$r" add -A
g -C "$r" commit -q -m base
g -C "$r" checkout -q -b other
printf 'other\n' >"$r/f.txt"
g -C "$r" rm -q g.txt
printf 'added\n' >"$r/h.txt"
g -C "$r" add -A
g -C "$r" commit -q -m other
g -C "$r" checkout -q main
printf 'main\n' >"$r/f.txt"
printf 'main\n' >"$r/g.txt"
printf 'also added\n' >"$r/h.txt"
g -C "$r" add -A
g -C "$r" commit -q -m main
g -C "$r" merge -q other >/dev/null 2>&1 || true
snap "$r" conflict

g clone -q "$work/work" "$work/clone" 2>/dev/null
g -C "$work/clone" checkout -q main 2>/dev/null || true
snap "$work/clone" upstream

r=$work/super
g init -q -b main "$r"
g -C "$r" submodule -q add "$work/clone" sub >/dev/null 2>&1
g -C "$r" commit -q -m sub
printf 'dirty\n' >>"$work/super/sub/b.txt"
printf 'new\n' >"$work/super/sub/untracked"
snap "$r" submodule

r=$work/sha256
g init -q -b main --object-format=sha256 "$r"
printf 'a\n' >"$r/a.txt"
g -C "$r" add a.txt
g -C "$r" commit -q -m one
printf 'b\n' >>"$r/a.txt"
g -C "$r" mv a.txt b.txt
snap "$r" sha256

o=0123456789abcdef0123456789abcdef01234567
O=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
seed() { printf "$2" >"$out/hand-$1"; }
seed both-absent '# branch.oid (initial)\0# branch.head (detached)\0'
seed headers-last "? a\0! b\0# branch.head x y\0# branch.oid $o\0"
seed sha256-mixed "# branch.oid $O\0# branch.head m\0001 M. SCMU 160000 160000 160000 $O $o s\0u AA N... 000000 100644 100644 100644 $o $O $o u\0"
seed copy-score "# branch.oid $o\0# branch.head m\0002 C. N... 100644 100644 100644 $o $o C007 new\0# not a header\0"
seed empty-record "# branch.oid $o\0# branch.head m\0\0"
seed no-final-nul "# branch.oid $o\0# branch.head m"
seed bad-score "# branch.oid $o\0# branch.head m\0002 R. N... 100644 100644 100644 $o $o R101 n\0o\0"
seed short-entry "# branch.oid $o\0# branch.head m\0001 .M N... 100644\0"
# What the detailed parse keeps: upstream headers, every kind, flags and raw bytes.
seed upstream-diverged "# branch.oid $o\0# branch.head m\0# branch.upstream origin/m\0# branch.ab +? -?\0"
seed upstream-gone "# branch.oid $o\0# branch.head m\0# branch.upstream origin/gone\0? a\0"
seed every-kind "# branch.oid $o\0# branch.head m\0# branch.ab +0 -0\0001 A. S..U 160000 160000 160000 $o $o s\0002 C. SC.. 100644 100644 100644 $o $o C080 c\0o\0u DU N... 100644 100644 100644 100644 $o $o $o d\0? t\0! i\0"
seed raw-bytes "# branch.oid $o\0# branch.head m\0002 R. N... 100644 100644 100644 $o $o R050 n\377\0o\360\220\200\0! i\300\0? ok\0"
# One seed per way of breaking a record, so every rejection starts out covered.
h="# branch.oid $o\0# branch.head m\0"
e="N... 100644 100644 100644 $o $o"
seed dup-oid "$h# branch.oid zz\0"
seed bad-oid "# branch.oid ${o}0\0# branch.head m\0"
seed dup-head "$h# branch.head n\0"
seed empty-head "# branch.oid $o\0# branch.head \0"
seed empty-field "${h}1 .M  N... 100644 100644 100644 $o $o p\0"
seed empty-path "${h}1 .M $e \0"
seed bad-letter "${h}1x .M $e p\0"
seed bad-xy "${h}1 ?? $e p\0"
seed bad-submodule "${h}1 .M N.M. 100644 100644 100644 $o $o p\0"
seed bad-mode "${h}1 .M N... 100648 100644 100644 $o $o p\0"
seed bad-id "${h}1 .M N... 100644 100644 100644 ${o}0 $o p\0"
seed no-source "${h}2 R. $e R100 new\0"
seed bad-untracked "$h?x\0"
seed bad-ignored "$h!\0"
seed unknown-type "${h}x y\0"
seed no-headers "? a\0"
ls "$out" | wc -l
