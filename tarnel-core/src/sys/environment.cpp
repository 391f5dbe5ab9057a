/*
 * Looks variables up in a given list or the process environment, and picks the temporary directory
 * from them.
 */
#include "sys/environment.hpp"

extern char** environ;

namespace tarnel {

std::optional<std::string> env_value(const std::optional<EnvList>& env, std::string_view name) {
  if (env) {
    for (const EnvPair& pair : *env) {
      if (pair.name == name) return pair.value;
    }
    // A given list replaces the process environment entirely, so a name it lacks has no value.
    return std::nullopt;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return std::string(text.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::string temp_directory(const std::optional<EnvList>& env) {
  std::string path;
  for (const std::string_view name : {"TMPDIR", "TMP", "TEMP"}) {
    path = env_value(env, name).value_or("");
    // An empty value counts as unset: TMPDIR empty and TMP=/var/tmp/ gives /var/tmp.
    if (!path.empty()) break;
  }
  if (path.empty()) path = "/tmp";
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace tarnel
