// An organisation's barcode rules: regular expressions (RE2 syntax, Perl flags) that its barcode
// texts follow, and its known store codes. A named group whose name begins with "storeCode"
// must capture one of the store codes, when any are known. From the expressions' literal starts
// ("heads") the rules can also repair the misread first symbols of a Code 128 read.
//
// Rules never change once made and are shared read-only by any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace sablekit::pipeline {

struct parse;  // a template read (template/read.h)

// A Code 128 symbol list whose first symbols were replaced so that it reads as a rule's text.
struct StartRepair {
  std::vector<int> syms;   // start symbol first, check symbol last
  std::string text;        // its text
  std::vector<int> fixed;  // the positions that were replaced, ascending
};

class Rules {
 public:
  ~Rules();
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // True when an expression matches somewhere in the text (expressions carry their own anchors)
  // and every storeCode group of that match captured a known store code (any text when no store
  // codes are known).
  bool Match(std::string_view text) const;

  // The distinct literal starts of the expressions, in first-seen order.
  const std::vector<std::string>& heads() const { return heads_; }

  // The one best repair of a Code 128 symbol list's start toward a head: the head's encodings
  // replace the first symbols, and a candidate counts when its check symbol holds and its text
  // is printable, begins with the head, has at least 4 more characters and matches the rules.
  // Fewest replaced symbols wins; nothing when the list already reads as a head (0 changes),
  // when two different texts tie, or when nothing qualifies.
  std::optional<StartRepair> startRepair(std::span<const int> syms) const;

  // A Code 128 template read with its start repaired by startRepair: the new symbols and text,
  // accepted, `fixed` the replaced positions, and the note "START old -> new | old note"; true
  // when it was repaired. Reads of another kind, and reads startRepair leaves alone, come back
  // unchanged with false.
  std::pair<parse, bool> repairStart(const parse& read) const;

 private:
  friend std::shared_ptr<const Rules> NewRules(std::span<const std::string>, std::span<const std::string>);
  Rules() = default;

  std::vector<std::unique_ptr<re2::RE2>> formats_;
  std::set<std::string, std::less<>> storeCodes_;
  std::vector<std::string> heads_;
};

// Compiles the expressions (each trimmed; empty and uncompilable ones are skipped silently) with
// the store codes (trimmed, empty ones left out). Null when no expression compiles: that is the
// same as having no rules.
std::shared_ptr<const Rules> NewRules(std::span<const std::string> expressions,
                                      std::span<const std::string> storeCodes);

// `rules` may be null (no rules): then nothing matches.
inline bool matchesRules(const Rules* rules, std::string_view text) { return rules != nullptr && rules->Match(text); }

// The literal starts that an expression forces: the items of its top-level sequence are taken in
// order while each has a few literal alternatives (a literal, a class of at most 4 characters,
// the store codes a storeCode group accepts), at most 24 heads in all; heads made only of
// digits are dropped. An expression that does not parse gives none.
std::vector<std::string> prefixes(std::string_view expression, std::span<const std::string> storeCodes);

// The Code 128 symbol sequences that can begin a symbol reading `head`: code set A, code set B,
// and, when the head begins with at least two digits, code set C for the digit pairs (followed by
// a switch to A or to B when characters remain). None for bytes outside 0x20..0x5F.
std::vector<std::vector<int>> encodeHeads(std::string_view head);

// RE2 in this version spells a named group (?P<name>…): the (?<name>…) form is rewritten to it.
std::string rewriteNamedGroups(std::string_view expression);

}  // namespace sablekit::pipeline
