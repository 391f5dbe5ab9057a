#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <tuple>

namespace tarnel::test {

// Type and mode, size, modification time (seconds, nanoseconds) and a hash of the contents
// of every entry at and below a directory, by path: two snapshots differ where anything
// was created, removed, rewritten or touched.
using TreeSnapshot = std::map<std::string, std::tuple<unsigned, long long, long long, long long, std::size_t>>;
TreeSnapshot snapshot_tree(const std::string& root);

}  // namespace tarnel::test
