// The organisations' barcode rules, loaded in the background and kept for an hour. Page analysis
// only takes what is cached and never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/log/log.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/session/session.h"

namespace quillpost::agent {

namespace base = sablekit::base;

using RulesPtr = std::shared_ptr<const sablekit::pipeline::Rules>;

inline constexpr base::Duration kRulesLife = std::chrono::hours(1);
// After a failed load the next one may start this much later.
inline constexpr base::Duration kRulesRetry = std::chrono::minutes(1);
inline constexpr base::Duration kRulesLoadTimeout = std::chrono::seconds(30);

// Fetches an organisation's rules (null: no usable rule) through the session.
using RulesLoader =
    std::function<base::Result<RulesPtr>(const base::Context& ctx, const sablekit::session::Session& s)>;

// The loader through the server's REST API: document types, then stores, then the rules.
base::Result<RulesPtr> LoadRules(const base::Context& ctx, const sablekit::session::Session& s);

class RulesCache {
 public:
  // loader may be empty for LoadRules; a null logger logs on the default one.
  RulesCache(base::Clock& clock, RulesLoader loader, std::function<sablekit::log::Logger()> logger);
  // Ends running loads (their contexts) and joins their threads.
  ~RulesCache();
  RulesCache(const RulesCache&) = delete;
  RulesCache& operator=(const RulesCache&) = delete;

  // The rules cached for the session's server origin and organisation, possibly stale or none;
  // starts one background load when the entry is new or older than an hour and none runs. None
  // and nothing started for a session without token or organisation.
  RulesPtr Get(const sablekit::session::Session& s);

  // Blocks until no load runs (tests and shutdown).
  void WaitIdle();

 private:
  struct Entry {
    RulesPtr rules;
    std::optional<base::MonoTime> at;  // last load; none for a new entry
    bool loading = false;
  };
  using Key = std::pair<std::string, std::string>;  // (server origin, organisation id)

  void load(Key key, sablekit::session::Session s);
  void reapLocked(std::vector<std::jthread>& out);

  base::Clock& clock_;
  const RulesLoader loader_;
  const std::function<sablekit::log::Logger()> logger_;
  std::pair<base::Context, std::function<void()>> life_;  // ends the loads' contexts at destruction

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<Key, Entry> entries_;         // guarded by mu_; never removed
  std::map<int, std::jthread> threads_;  // guarded by mu_; running loads by number
  std::vector<int> finished_;            // guarded by mu_; loads whose function returned
  int nextThread_ = 0;                   // guarded by mu_
  int running_ = 0;                      // guarded by mu_
};

}  // namespace quillpost::agent
