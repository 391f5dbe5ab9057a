// What each category counts, the way `git status --short` is read (X: the index against
// HEAD, Y: the worktree against the index):
//
//   staged        1 and 2 records with X not '.'
//   modified      1 and 2 records with Y = M
//   deleted       1 and 2 records with X = D or Y = D
//   renamed       1 and 2 records with X = R or Y = R
//   copied        1 and 2 records with X = C or Y = C
//   type_changed  1 and 2 records with X = T or Y = T
//   conflicted    u records (DD AU UD UA DU AA UU)
//   untracked     ? records
//   submodules    1, 2 and u records whose <sub> is S<c><m><u>
//
// Ignored records count nowhere. An unmerged entry counts only as conflicted (and as a
// submodule): its letters say who changed what, not what is staged.

#include "status_counts.hpp"

namespace tarnel {

void count_record(StatusCounts& counts, char type, char x, char y, bool submodule) noexcept {
  if (type == '?') {
    ++counts.untracked;
    return;
  }
  counts.submodules += submodule ? 1U : 0U;
  if (type == 'u') {
    ++counts.conflicted;
    return;
  }
  const auto either = [x, y](char letter) { return x == letter || y == letter ? 1U : 0U; };
  counts.staged += x != '.' ? 1U : 0U;
  counts.modified += y == 'M' ? 1U : 0U;
  counts.deleted += either('D');
  counts.renamed += either('R');
  counts.copied += either('C');
  counts.type_changed += either('T');
}

}  // namespace tarnel
