#pragma once

#include <cstdint>
#include <string>

#include "watch/events/event_rules.hpp"

namespace tarnel::watch {

// Where an event happened: the watched directory it came from and the entry it names.
struct EventPlace {
  std::uint64_t tag = 0;
  DirKind kind = DirKind::tree;
  std::string dir;    // the watched directory, absolute
  std::string child;  // the named entry, absolute; empty for the directory itself
  std::string owner;  // for git directories of a nested worktree: that worktree's top level
};

}  // namespace tarnel::watch
