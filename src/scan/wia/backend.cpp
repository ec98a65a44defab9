#include "src/scan/wia/backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "sablekit/base/random.h"

namespace quillpost::scan::wia {

namespace fs = std::filesystem;

base::Error ComFailure(std::string message, std::uint32_t code, std::uint32_t exceptionCode) {
  auto detail = std::make_shared<ComError>();
  detail->code = code;
  detail->exceptionCode = exceptionCode;
  return base::Error(std::move(message), std::move(detail));
}

bool HasCode(const base::Error& e, std::uint32_t code) {
  for (std::optional<base::Error> cur = e; cur; cur = cur->Cause()) {
    // As() looks along the whole chain; checking each node keeps an outer code from hiding an inner one.
    if (const auto* c = cur->As<ComError>(); c != nullptr && (c->code == code || c->exceptionCode == code)) {
      return true;
    }
  }
  return false;
}

std::string CleanName(const std::string& name) {
  std::size_t end = name.size();
  std::size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  if (digits == end || digits < 2 || name[digits - 1] != '#') return name;
  char blank = name[digits - 2];
  if (blank != ' ' && blank != '\t' && blank != '\n' && blank != '\f' && blank != '\r') return name;
  return name.substr(0, digits - 2);
}

namespace {

base::Json plain(const Value& v) {
  return std::visit(
      [](const auto& x) -> base::Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Appends one Prop per readable property of the collection.
void addProps(const std::shared_ptr<Properties>& props, bool forItem, std::vector<scan::Prop>& out) {
  auto count = props->Count();
  for (int i = 1; count && i <= *count; ++i) {
    auto p = props->Item(i);
    if (!p) continue;
    auto id = (*p)->PropertyID();
    if (!id) continue;
    scan::Prop prop;
    prop.Id = std::to_string(*id);
    if (auto name = (*p)->Name()) prop.Name = *name;
    prop.ForItem = forItem;
    auto ro = (*p)->IsReadOnly();
    prop.ReadOnly = ro && *ro;
    if (auto v = (*p)->Get()) prop.Value = plain(*v);
    out.push_back(std::move(prop));
  }
}

// Calls fn(id, property) for each property whose number can be read, in the collection's order.
template <class Fn>
void eachProp(const std::shared_ptr<Properties>& props, Fn fn) {
  auto count = props->Count();
  for (int i = 1; count && i <= *count; ++i) {
    auto p = props->Item(i);
    if (!p) continue;
    if (auto id = (*p)->PropertyID()) fn(*id, **p);
  }
}

std::optional<std::int64_t> wholeValue(Property& p) {
  auto v = p.Get();
  if (!v) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&*v)) return *n;
  return std::nullopt;
}

bool readOnly(Property& p) {
  auto ro = p.IsReadOnly();
  return ro && *ro;
}

// The resolutions to offer: a list as the device gives it; from a range, the usual ones that lie
// in it on its step.
std::vector<base::Json> resolutionOptions(Property& p) {
  std::vector<base::Json> out;
  auto sub = p.SubType();
  if (!sub) return out;
  for (std::int64_t dpi : sub->List) out.emplace_back(dpi);
  if (!sub->List.empty() || !sub->Range) return out;
  const ValueRange& r = *sub->Range;
  for (std::int64_t dpi : {75, 100, 150, 200, 300, 400, 600, 1200}) {
    if (dpi < r.Min || dpi > r.Max || (r.Step > 1 && (dpi - r.Min) % r.Step != 0)) continue;
    out.emplace_back(dpi);
  }
  return out;
}

// The device's settings under the names saved settings use, read from the WIA properties behind
// them, so a settings page can offer their choices: "Source" and "Duplex" from the document
// handling, "DPI" from the first item's horizontal resolution. Each is there when its property is.
void addSettingProps(const std::shared_ptr<Properties>& device, const std::shared_ptr<Properties>& item,
                     std::vector<scan::Prop>& out) {
  std::int64_t caps = 0;
  std::optional<std::int64_t> chosen;  // the document handling now, when the device has it
  bool fixedHandling = false;
  if (device) {
    eachProp(device, [&](int id, Property& p) {
      if (id == kDocumentHandlingCapabilities) caps = wholeValue(p).value_or(0);
      if (id != kDocumentHandlingSelect) return;
      chosen = wholeValue(p).value_or(0);
      fixedHandling = readOnly(p);
    });
  }
  if (chosen) {
    scan::Prop source{.Id = "Source", .Name = "Source", .ReadOnly = fixedHandling};
    if ((*chosen & (kFeeder | kDuplex)) != 0) source.Value = "feeder";
    if (*chosen == kFlatbed) source.Value = "flatbed";
    if ((caps & kFeeder) != 0) source.Options.emplace_back("feeder");
    if ((caps & kFlatbed) != 0) source.Options.emplace_back("flatbed");
    out.push_back(std::move(source));
    out.push_back(scan::Prop{.Id = "Duplex",
                             .Name = "Duplex",
                             .ReadOnly = fixedHandling || (caps & kDuplex) == 0,
                             .Value = (*chosen & kDuplex) != 0});
  }
  if (item) {
    eachProp(item, [&](int id, Property& p) {
      if (id != kHorizontalResolution) return;
      scan::Prop dpi{.Id = "DPI", .Name = "Resolution", .ForItem = true, .ReadOnly = readOnly(p)};
      if (auto v = wholeValue(p)) dpi.Value = *v;
      dpi.Options = resolutionOptions(p);
      out.push_back(std::move(dpi));
    });
  }
}

// A private folder for one scan's pages: "vtmwia-" and a random number.
base::Result<fs::path> makeScanFolder(const fs::path& root) {
  for (int attempt = 0;; ++attempt) {
    std::uint64_t n = 0;
    for (unsigned char c : base::RandomBytes(8)) n = (n << 8) | c;
    fs::path dir = root / ("vtmwia-" + std::to_string(n % 10'000'000'000ULL));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // The mode is set explicitly, not left to the umask.
      if (::chmod(dir.c_str(), 0700) != 0) {
        int err = errno;
        std::error_code ec;
        fs::remove_all(dir, ec);
        return base::Fail(base::Error::FromErrno(err, "chmod", dir.string()));
      }
      return dir;
    }
    if (errno != EEXIST || attempt >= 10) return base::Fail(base::Error::FromErrno(errno, "mkdir", dir.string()));
  }
}

}  // namespace

struct WiaBackend::Call {
  std::function<base::Result<void>()> fn;
  base::Result<void> result;
  bool done = false;
};

WiaBackend::WiaBackend(std::shared_ptr<Automation> automation, fs::path tempRoot)
    : automation_(std::move(automation)), tempRoot_(std::move(tempRoot)) {}

WiaBackend::~WiaBackend() {
  {
    std::lock_guard lock(callMu_);
    closing_ = true;
  }
  callCv_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void WiaBackend::serve(std::stop_token stop) {
  std::unique_lock lock(callMu_);
  for (;;) {
    callCv_.wait(lock, [&] { return pending_ != nullptr || closing_ || stop.stop_requested(); });
    if (pending_ == nullptr) return;
    Call* call = pending_;
    pending_ = nullptr;
    busy_ = true;
    lock.unlock();
    base::Result<void> result;
    // A failure inside automation work must not end the thread that every caller depends on.
    try {
      result = call->fn();
    } catch (const std::exception& e) {
      result = base::Fail("WIA: " + std::string(e.what()));
    } catch (...) {
      result = base::Fail("WIA: unknown failure");
    }
    lock.lock();
    call->result = std::move(result);
    call->done = true;
    busy_ = false;
    callCv_.notify_all();
  }
}

base::Result<void> WiaBackend::run(const base::Context& ctx, std::function<base::Result<void>()> fn) {
  std::call_once(started_, [&] { thread_ = std::jthread([this](std::stop_token st) { serve(st); }); });
  Call call{std::move(fn), {}, false};
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(callMu_);
    callCv_.notify_all();
  });
  std::unique_lock lock(callMu_);
  callCv_.wait(lock, [&] { return (pending_ == nullptr && !busy_) || ctx.Done() || closing_; });
  if (closing_) return base::Fail("WIA: the back end is closed");
  if (pending_ != nullptr || busy_) return base::Fail(ctx.Err().value_or(base::Canceled()));
  pending_ = &call;
  callCv_.notify_all();
  // The thread now owns the call, which refers to this frame: wait for it whatever the context says.
  callCv_.wait(lock, [&] { return call.done; });
  lock.unlock();
  return std::move(call.result);
}

base::Result<void> WiaBackend::walk(const WalkFunc& fn) {
  auto manager = automation_->CreateDeviceManager();
  if (!manager) return base::Wrap("WIA is not available: ", manager.error());
  auto infos = (*manager)->DeviceInfos();
  if (!infos) return base::Fail(infos.error());
  auto count = (*infos)->Count();
  int n = count ? *count : 0;
  for (int i = 1; i <= n; ++i) {
    auto info = (*infos)->Item(i);
    if (!info) continue;
    auto type = (*info)->Type();
    auto id = (*info)->DeviceID();
    if (!type || !id || *type != 1) continue;
    const std::string* text = std::get_if<std::string>(&*id);
    if (fn(*info, text ? *text : std::string())) break;
  }
  return {};
}

base::Result<std::shared_ptr<wia::Device>> WiaBackend::connect(const std::string& id) {
  std::shared_ptr<wia::Device> device;
  auto walked = walk([&](const std::shared_ptr<DeviceInfo>& info, const std::string& devId) {
    if (devId != id) return false;
    if (auto d = info->Connect()) device = *d;
    return true;
  });
  if (!walked) return base::Fail(walked.error());
  if (!device) return base::Fail(NotFound());
  return device;
}

base::Result<std::vector<scan::Device>> WiaBackend::List(const base::Context& ctx) {
  std::vector<scan::Device> devices;
  auto ran = run(ctx, [&]() -> base::Result<void> {
    return walk([&](const std::shared_ptr<DeviceInfo>& info, const std::string& id) {
      std::string name = id;
      if (auto props = info->Properties()) {
        if (auto p = (*props)->Named("Name")) {
          if (auto v = (*p)->Get()) {
            const std::string* text = std::get_if<std::string>(&*v);
            name = text ? *text : std::string();
          }
        }
      }
      devices.push_back(scan::Device{id, CleanName(name), ""});
      return false;
    });
  });
  if (!ran) return base::Fail(ran.error());
  return devices;
}

base::Result<std::vector<Prop>> WiaBackend::Props(const base::Context& ctx, const std::string& id) {
  std::vector<scan::Prop> out;
  auto ran = run(ctx, [&]() -> base::Result<void> {
    auto device = connect(id);
    if (!device) return base::Fail(device.error());
    std::shared_ptr<Properties> deviceProps, itemProps;
    if (auto props = (*device)->Properties()) {
      deviceProps = *props;
      addProps(deviceProps, false, out);
    }
    // Without a readable first item the device's own properties are the answer.
    if (auto items = (*device)->Items()) {
      if (auto item = (*items)->Item(1)) {
        if (auto props = (*item)->Properties()) {
          itemProps = *props;
          addProps(itemProps, true, out);
        }
      }
    }
    addSettingProps(deviceProps, itemProps, out);
    return {};
  });
  if (!ran) return base::Fail(ran.error());
  return out;
}

base::Result<void> WiaBackend::Stop(const std::string& id) {
  markStopping(id);
  return {};
}

base::Result<void> WiaBackend::Abort(const std::string& id) {
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mu_);
    // Kept also when the scan has not reached this back end yet: it then ends at its start.
    aborted_[id] = true;
    if (auto i = items_.find(id); i != items_.end()) item = i->second;
  }
  // Outside the lock: the driver's cancel may take a moment, and the scan thread needs the lock.
  if (item) item->Cancel();
  return {};
}

bool WiaBackend::isAborted(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = aborted_.find(id);
  return it != aborted_.end() && it->second;
}

void WiaBackend::markStopping(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = stopping_.find(id); it != stopping_.end()) it->second = true;
}

bool WiaBackend::isStopping(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = stopping_.find(id);
  return it != stopping_.end() && it->second;
}

std::vector<std::int64_t> WiaBackend::handlingChoices(const std::string& id, const Settings& settings) {
  // This model reports a feeder it does not have and jams when asked for it.
  if (id.find("HP006F20") != std::string::npos) return {kFlatbed};
  std::string source = lower(settings.Source);
  std::vector<std::int64_t> choices;
  if (source == "flatbed") return {kFlatbed};
  if (source == "feeder" || source == "adf") {
    // A duplex request on a one-sided feeder still scans from the feeder rather than the glass.
    if (settings.Duplex.value_or(false)) return {kFeeder | kDuplex, kDuplex, kFeeder};
    return {kFeeder};
  }
  if (source == "duplex") return {kFeeder | kDuplex, kDuplex};
  if (!settings.Duplex.has_value()) {
    // Only a request that names no source and no duplex keeps what the device took last time: an
    // explicit flatbed, feeder or duplex request always wins over it.
    std::lock_guard lock(mu_);
    if (auto it = handling_.find(id); it != handling_.end() && it->second > 0) choices.push_back(it->second);
  }
  // No source named is "automatic": the feeder whenever the device has one, the glass otherwise.
  if (settings.Duplex.value_or(true)) {
    for (std::int64_t v : {kFeeder | kDuplex, kDuplex, kFeeder, kFlatbed}) choices.push_back(v);
  } else {
    for (std::int64_t v : {kFeeder, kFlatbed}) choices.push_back(v);
  }
  return choices;
}

base::Result<void> WiaBackend::Scan(const base::Context& ctx, const std::string& id, const Settings& settings,
                                    const PageFunc& onPage) {
  auto folder = makeScanFolder(tempRoot_);
  if (!folder) return base::Fail(folder.error());
  struct Cleanup {
    WiaBackend* self;
    const std::string& id;
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
      std::lock_guard lock(self->mu_);
      self->stopping_.erase(id);
      self->aborted_.erase(id);
      self->items_.erase(id);
    }
  } cleanup{this, id, *folder};
  {
    std::lock_guard lock(mu_);
    stopping_[id] = false;
    // An abort that came between the agent's start of the scan and this one stands.
    aborted_.try_emplace(id, false);
  }
  auto ran = run(ctx, [&]() -> base::Result<void> {
    auto n = pageLoop(ctx, id, settings, *folder, onPage);
    if (!n) return base::Fail(n.error());
    return {};
  });
  // A failed transfer after the first page is the normal end of a feeder and never gets here; what
  // does (a jam, an open cover, a page that could not be saved, a failure inside the device's
  // code) is an error even after some pages, so the caller does not take a cut-short batch for a
  // whole one.
  return ran;
}

base::Result<int> WiaBackend::pageLoop(const base::Context& ctx, const std::string& id, const Settings& settings,
                                       const fs::path& folder, const PageFunc& onPage) {
  auto device = connect(id);
  if (!device) return base::Fail(device.error());

  std::int64_t chosen = 0;
  if (auto props = (*device)->Properties()) {
    auto choices = handlingChoices(id, settings);
    eachProp(*props, [&](int pid, Property& p) {
      if (pid == kDocumentHandlingSelect) {
        for (std::int64_t c : choices) {
          if (p.Set(c)) {
            chosen = c;
            break;
          }
        }
      } else if (pid == kPages) {
        (void)p.Set(1);
      }
    });
  }
  if (chosen > 0) {
    std::lock_guard lock(mu_);
    handling_[id] = chosen;
  }

  auto items = (*device)->Items();
  if (!items) return base::Fail(items.error());
  auto item = (*items)->Item(1);
  if (!item) return base::Fail("the scanner has no scan source");
  {
    // An abort that came while the device was set up cuts the first transfer at once.
    std::lock_guard lock(mu_);
    items_[id] = *item;
    if (aborted_[id]) (*item)->Cancel();
  }
  if (auto props = (*item)->Properties()) {
    eachProp(*props, [&](int pid, Property& p) {
      switch (pid) {
        case kDepth:
          (void)p.Set(32);
          break;
        case kCurrentIntent:
          if (settings.PixelType == "RGB") (void)p.Set(kIntentColor);
          if (settings.PixelType == "Gray") (void)p.Set(kIntentGray);
          if (settings.PixelType == "BlackWhite") (void)p.Set(kIntentText);
          break;
        case kHorizontalResolution:
        case kVerticalResolution:
          if (settings.DPI > 0) (void)p.Set(settings.DPI);
          break;
        default:
          break;
      }
    });
  }

  const bool duplex = (chosen & kDuplex) != 0;
  int pages = 0;
  for (;;) {
    if (isAborted(id)) return base::Fail(base::Canceled());
    if (ctx.Done()) markStopping(id);
    auto image = (*item)->Transfer(kFormatJPEG);
    // An aborted page is dropped whole, whatever the transfer made of the cut.
    if (isAborted(id)) return base::Fail(base::Canceled());
    if (!image) {
      const base::Error& err = image.error();
      // A jam or an open cover leaves sheets unscanned: an error however many pages came before.
      const bool cutShort = HasCode(err, kPaperJam) || HasCode(err, kCoverOpen);
      if (pages > 0 && !cutShort) break;  // the feeder ran empty or the scanner stopped after a page
      if (HasCode(err, kPaperEmpty)) return base::Fail(NoPaper());
      return base::Wrap("the scanner did not return a page: ", err);
    }
    char name[64];
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::snprintf(name, sizeof name, "%06d-%lld.jpg", pages, static_cast<long long>(nanos));
    fs::path file = folder / name;
    auto saved = (*image)->SaveFile(file);
    image->reset();
    if (!saved) return base::Fail(saved.error());
    if (isAborted(id)) return base::Fail(base::Canceled());
    onPage(Page{pages, file, {}, true});
    ++pages;
    std::error_code ec;
    fs::remove(file, ec);
    // A flatbed scan is one page; so is one from a scanner that offered no document handling to
    // choose, which would otherwise scan its glass again and again.
    if (chosen == kFlatbed || chosen == 0) break;
    if (isStopping(id) && (!duplex || pages % 2 == 0)) break;
  }
  return pages;
}

}  // namespace quillpost::scan::wia
