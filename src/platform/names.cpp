/*
 * Compares folder paths for equality, ignoring the case of ASCII letters: CleanPath puts each path
 * in lexical normal form without a trailing slash, EqualFold compares the results byte by byte,
 * and SameFolder rejects empty paths before doing both.
 */
#include "src/platform/names.h"

namespace quillpost::platform {

namespace {
// Only A–Z are folded; every other byte, including those of multi-byte UTF-8 letters, must match
// exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CleanPath(const std::filesystem::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Lexical only: "a/../b/" and "B" match, but a symbolic link and its target do not.
  return !a.empty() && !b.empty() && EqualFold(CleanPath(a), CleanPath(b));
}

}  // namespace quillpost::platform
