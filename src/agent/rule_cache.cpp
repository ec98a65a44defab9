/*
 * Caches barcode rules per server origin and organisation and refreshes them on background
 * threads, so Get never waits for the network. Get reaps finished threads and starts a load when
 * its entry is stale and idle. load writes the result, or a backdated time, back under mu_. The
 * destructor cancels life_ so running loads end.
 */
#include "src/agent/rule_cache.h"

#include "src/vtm/client.h"

namespace quillpost::agent {

namespace session = sablekit::session;

base::Result<RulesPtr> LoadRules(const base::Context& ctx, const session::Session& s) {
  vtm::Client client(s);
  auto types = client.DocTypes(ctx);
  if (!types) return base::Fail(types.error());
  auto stores = client.Stores(ctx);
  if (!stores) return base::Fail(stores.error());
  return vtm::BarcodeRules(*types, *stores);
}

RulesCache::RulesCache(base::Clock& clock, RulesLoader loader, std::function<sablekit::log::Logger()> logger)
    : clock_(clock),
      loader_(loader ? std::move(loader) : RulesLoader(LoadRules)),
      logger_(std::move(logger)),
      life_(base::WithCancel(base::Context::Background())) {}

RulesCache::~RulesCache() {
  // Cancelling first wakes loads that are waiting on the network. The threads are joined when
  // `threads` goes out of scope after the lock is released, because each load thread takes mu_
  // before it ends.
  life_.second();
  std::map<int, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  // Joined as the map goes.
}

void RulesCache::reapLocked(std::vector<std::jthread>& out) {
  for (int id : finished_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

RulesPtr RulesCache::Get(const session::Session& s) {
  if (s.OrgID.empty() || s.Token.empty()) return nullptr;
  // Declared before the lock, so these threads are joined after the lock_guard has been destroyed.
  std::vector<std::jthread> done;  // joined after the lock is released
  std::lock_guard lock(mu_);
  reapLocked(done);
  Key key{session::Origin(s.BaseURL), s.OrgID};
  Entry& e = entries_[key];
  auto now = clock_.Monotonic();
  // A new entry has no time and loads at once. Loaded at T, a Get at T+59min just returns the
  // rules, while one at T+61min returns them and starts a refresh.
  if (!e.loading && (!e.at || now - *e.at > kRulesLife)) {
    e.loading = true;
    ++running_;
    int id = nextThread_++;
    threads_.emplace(id, std::jthread([this, id, key, s] {
                       load(key, s);
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       if (--running_ == 0) idle_.notify_all();
                     }));
  }
  return e.rules;
}

void RulesCache::load(Key key, session::Session s) {
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock_, kRulesLoadTimeout);
  s.Clock = &clock_;
  auto rules = loader_(ctx, s);
  cancel();
  if (!rules) {
    auto logger = logger_ ? logger_() : sablekit::log::Default();
    logger.Warn("barcode rules not loaded", {{"error", rules.error()}});
  }
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  e.loading = false;
  // A failure at T sets at to T−59min. A Get at T+30s sees 59m30s and waits; one at T+61s sees
  // more than an hour and retries. A successful null result still replaces earlier rules.
  if (rules) {
    e.rules = std::move(*rules);
    e.at = clock_.Monotonic();
  } else {
    // Stale again one minute from now; the earlier rules stay.
    e.at = clock_.Monotonic() - (kRulesLife - kRulesRetry);
  }
}

void RulesCache::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace quillpost::agent
