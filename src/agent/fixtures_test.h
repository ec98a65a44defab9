// Test doubles for the agent's tests: a scripted scanner back end, gated page analysis, a log
// that keeps its records, an in-memory upload queue, and a settings store in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sablekit/log/log.h"
#include "src/agent/agent.h"
#include "src/config/store.h"
#include "testing/support/eventually.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"

namespace quillpost::agent::testing {

using namespace std::chrono_literals;
namespace log = sablekit::log;

using Records = qp_testing::LogRecords;
using qp_testing::AttrText;

inline std::vector<std::string> AttrKeys(const log::Record& r) {
  std::vector<std::string> keys;
  for (const auto& a : r.attrs) keys.push_back(a.key);
  return keys;
}

// Gates that tests open one by one, each by number.
class Gates {
 public:
  void Open(int i) {
    std::lock_guard lock(mu_);
    open_.insert(i);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  void Wait(int i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return all_ || open_.contains(i); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  bool all_ = false;
};

// Counts that a test can wait for (in real time, with a generous limit).
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    n_ += n;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = qp_testing::kHangLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A back end that delivers a fixed list of pages and then returns `result`.
class ScriptedBackend final : public scan::Backend {
 public:
  std::vector<scan::Page> pages;
  std::optional<base::Error> result;
  bool holdUntilStopped = false;  // after the pages, wait for the scan context to end
  Counter returned;               // page callbacks that returned
  Counter started;                // scans begun

  base::Result<std::vector<scan::Device>> List(const base::Context&) override { return devices; }
  base::Result<std::vector<scan::Prop>> Props(const base::Context&, const std::string&) override {
    return std::vector<scan::Prop>{};
  }
  base::Result<void> Scan(const base::Context& ctx, const std::string&, const scan::Settings& s,
                          const scan::PageFunc& onPage) override {
    {
      std::lock_guard lock(mu);
      settings.push_back(s);
    }
    started.Add();
    for (const auto& p : pages) {
      if (ctx.Done()) break;
      onPage(p);
      returned.Add();
    }
    if (holdUntilStopped) ctx.Wait();
    if (result) return base::Fail(*result);
    return {};
  }
  base::Result<void> Stop(const std::string&) override {
    stops.Add();
    return {};
  }
  base::Result<void> Abort(const std::string&) override {
    aborts.Add();
    return {};
  }

  std::vector<scan::Settings> Settings() {
    std::lock_guard lock(mu);
    return settings;
  }

  std::vector<scan::Device> devices;
  Counter stops;
  Counter aborts;

 private:
  std::mutex mu;
  std::vector<scan::Settings> settings;
};

// Page data for the fake analysis: "page:<n>", with what the analysis should make of it.
struct Script {
  bool blank = false;
  std::optional<std::string> error;
  std::vector<sablekit::pipeline::Barcode> barcodes;
  bool tried = true;
  bool gated = false;  // waits for its gate (the page number)
};

// Page analysis without pixels: the result follows the page's script.
class FakeAnalysis {
 public:
  std::map<std::string, Script> scripts;  // by page data
  Gates gates;
  Counter running;                      // analyses running now (count up only; see Max)
  std::vector<pipeline::Options> seen;  // guarded by mu

  AnalyzeFunc Func() {
    return [this](std::string_view data, const pipeline::Options& o) -> base::Result<pipeline::Result> {
      {
        std::lock_guard lock(mu);
        seen.push_back(o);
        ++now;
        max = std::max(max, now);
      }
      running.Add();
      Script s;
      if (auto it = scripts.find(std::string(data)); it != scripts.end()) s = it->second;
      if (s.gated) gates.Wait(std::stoi(std::string(data.substr(5))));
      {
        std::lock_guard lock(mu);
        --now;
      }
      if (s.error) return base::Fail(*s.error);
      pipeline::Result r;
      r.Blank = s.blank;
      r.StdDev = 12;
      r.JPEG = "jpeg of " + std::string(data);
      r.Width = 100;
      r.Height = 140;
      r.BarcodeTried = s.tried && !o.SkipBarcodes && !o.Formats.empty();
      if (r.BarcodeTried) r.Barcodes = s.barcodes;
      r.BlankTime = 1ms;
      return r;
    };
  }
  int Max() {
    std::lock_guard lock(mu);
    return max;
  }
  std::vector<pipeline::Options> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  int now = 0;
  int max = 0;
};

inline scan::Page DataPage(int index) { return scan::Page{index, {}, "page:" + std::to_string(index), false}; }

// An upload queue in memory whose worker runs until its context ends.
class FakeQueue final : public Queue {
 public:
  base::Result<std::string> Enqueue(const base::Context&, const sablekit::uploads::Request&) override { return "1"; }
  base::Result<std::string> EnqueueData(const base::Context&, const sablekit::uploads::Data&) override { return "2"; }
  // Takes no pages as they arrive.
  base::Result<std::unique_ptr<sablekit::uploads::Staged>> Stage(const sablekit::base::Context&) override {
    return sablekit::base::Fail("no staged payloads here");
  }
  base::Result<std::string> EnqueueStaged(const sablekit::base::Context&, std::unique_ptr<sablekit::uploads::Staged>,
                                          const sablekit::uploads::Data&) override {
    return sablekit::base::Fail("no staged payloads here");
  }
  void Run(const base::Context& ctx) override {
    runs.Add();
    ctx.Wait();
    ended.Add();
  }
  void SetOnDone(std::function<void(const sablekit::uploads::Done&)> fn) override { onDone = std::move(fn); }

  Counter runs, ended;
  std::function<void(const sablekit::uploads::Done&)> onDone;
  std::int64_t user = 0;
};

// A settings store in its own temporary folder.
struct TempStore {
  qp_testing::TempDir dir;
  std::unique_ptr<config::Store> store = config::Open(dir / "config.json").value();
};

}  // namespace quillpost::agent::testing
