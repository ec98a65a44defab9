#include "src/scan/sane/sane.h"

#include <fcntl.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/pipeline/image/image.h"

namespace quillpost::scan::sane {

namespace {

namespace base = sablekit::base;
namespace pipeline = sablekit::pipeline;
using wia::Value;

// The most one page may take in memory, and its widest side (as the page decoders allow).
constexpr std::size_t kMaxPageBytes = std::size_t{512} << 20;
constexpr int kMaxSide = 65500;
constexpr int kJpegQuality = 90;

// WIA error codes for the SANE states a scan can end in.
std::uint32_t codeOf(SANE_Status s) {
  switch (s) {
    case SANE_STATUS_NO_DOCS:
      return wia::kPaperEmpty;
    case SANE_STATUS_JAMMED:
      return wia::kPaperJam;
    case SANE_STATUS_COVER_OPEN:
      return wia::kCoverOpen;
    case SANE_STATUS_DEVICE_BUSY:
      return wia::kDeviceBusy;
    default:
      return wia::kGeneralError;
  }
}

base::Error failure(const std::string& what, SANE_Status s) {
  return wia::ComFailure(what + ": " + sane_strstatus(s), codeOf(s));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The library is initialised at the first use and stays so for the life of the process: ending
// it unloads the backends, which may still hold threads and memory of a device that went away.
class Session {
 public:
  static base::Result<std::shared_ptr<Session>> Get() {
    static std::mutex mu;
    static std::shared_ptr<Session>* current = nullptr;  // never freed, never ended
    std::lock_guard lock(mu);
    if (current != nullptr) return *current;
    SANE_Int version = 0;
    SANE_Status st = sane_init(&version, nullptr);
    if (st != SANE_STATUS_GOOD) return base::Fail(failure("SANE", st));
    current = new std::shared_ptr<Session>(new Session());
    return *current;
  }

 private:
  Session() = default;
};

using SessionPtr = std::shared_ptr<Session>;

class FuncProperty final : public wia::Property {
 public:
  FuncProperty(int id, std::string name, bool readOnly, std::function<base::Result<Value>()> get,
               std::function<base::Result<void>(std::int64_t)> set = nullptr,
               std::function<wia::SubTypeValues()> subType = nullptr)
      : id_(id),
        name_(std::move(name)),
        readOnly_(readOnly),
        get_(std::move(get)),
        set_(std::move(set)),
        subType_(std::move(subType)) {}
  base::Result<int> PropertyID() override { return id_; }
  base::Result<std::string> Name() override { return name_; }
  base::Result<bool> IsReadOnly() override { return readOnly_; }
  base::Result<Value> Get() override { return get_(); }
  base::Result<wia::SubTypeValues> SubType() override { return subType_ ? subType_() : wia::SubTypeValues{}; }
  base::Result<void> Set(std::int64_t v) override {
    if (readOnly_ || !set_) return base::Fail(name_ + " is read-only");
    return set_(v);
  }

 private:
  int id_;
  std::string name_;
  bool readOnly_;
  std::function<base::Result<Value>()> get_;
  std::function<base::Result<void>(std::int64_t)> set_;
  std::function<wia::SubTypeValues()> subType_;
};

class PropertyList final : public wia::Properties {
 public:
  explicit PropertyList(std::vector<std::shared_ptr<wia::Property>> props) : props_(std::move(props)) {}
  base::Result<int> Count() override { return static_cast<int>(props_.size()); }
  base::Result<std::shared_ptr<wia::Property>> Item(int i) override {
    if (i < 1 || i > static_cast<int>(props_.size())) return base::Fail("property index out of range");
    return props_[i - 1];
  }
  base::Result<std::shared_ptr<wia::Property>> Named(const std::string& name) override {
    for (auto& p : props_) {
      if (auto n = p->Name(); n && *n == name) return p;
    }
    return base::Fail("no property named " + name);
  }

 private:
  std::vector<std::shared_ptr<wia::Property>> props_;
};

template <class T>
class List final : public wia::Collection<T> {
 public:
  explicit List(std::vector<std::shared_ptr<T>> items) : items_(std::move(items)) {}
  base::Result<int> Count() override { return static_cast<int>(items_.size()); }
  base::Result<std::shared_ptr<T>> Item(int i) override {
    if (i < 1 || i > static_cast<int>(items_.size())) return base::Fail("item index out of range");
    return items_[i - 1];
  }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

// An open SANE device and the options the WIA properties map onto.
class Handle {
 public:
  Handle(SessionPtr session, SANE_Handle h) : session_(std::move(session)), h_(h) {}
  ~Handle() {
    sane_cancel(h_);
    sane_close(h_);
  }
  SANE_Handle get() const { return h_; }

  // The option's index and descriptor when the device has it active.
  std::optional<std::pair<int, const SANE_Option_Descriptor*>> find(const char* name) const {
    SANE_Int count = 0;
    if (sane_control_option(h_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return std::nullopt;
    for (int i = 1; i < count; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, i);
      if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) {
        return std::make_pair(i, d);
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> choices(const char* name) const {
    std::vector<std::string> out;
    auto o = find(name);
    if (!o || o->second->type != SANE_TYPE_STRING || o->second->constraint_type != SANE_CONSTRAINT_STRING_LIST) {
      return out;
    }
    for (const SANE_String_Const* s = o->second->constraint.string_list; *s != nullptr; ++s) out.emplace_back(*s);
    return out;
  }

  std::optional<std::string> getString(const char* name) const {
    auto o = find(name);
    if (!o || o->second->type != SANE_TYPE_STRING || o->second->size <= 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(o->second->size), '\0');
    if (sane_control_option(h_, o->first, SANE_ACTION_GET_VALUE, buf.data(), nullptr) != SANE_STATUS_GOOD) {
      return std::nullopt;
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }

  base::Result<void> setString(const char* name, const std::string& value) {
    auto o = find(name);
    if (!o || !SANE_OPTION_IS_SETTABLE(o->second->cap)) return base::Fail(std::string("no settable option ") + name);
    std::string buf = value;
    buf.resize(std::max<std::size_t>(static_cast<std::size_t>(std::max(o->second->size, 0)), value.size() + 1), '\0');
    SANE_Status st = sane_control_option(h_, o->first, SANE_ACTION_SET_VALUE, buf.data(), nullptr);
    if (st != SANE_STATUS_GOOD) return base::Fail(failure(std::string("set ") + name, st));
    return {};
  }

  // An integer or fixed-point option as a number.
  std::optional<double> getNumber(const char* name) const {
    auto o = find(name);
    if (!o || o->second->size != static_cast<SANE_Int>(sizeof(SANE_Word))) return std::nullopt;
    if (o->second->type != SANE_TYPE_INT && o->second->type != SANE_TYPE_FIXED) return std::nullopt;
    SANE_Word w = 0;
    if (sane_control_option(h_, o->first, SANE_ACTION_GET_VALUE, &w, nullptr) != SANE_STATUS_GOOD) return std::nullopt;
    return o->second->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
  }

  // Sets a number, moved to the nearest value the option allows.
  base::Result<void> setNumber(const char* name, double want) {
    auto o = find(name);
    if (!o || !SANE_OPTION_IS_SETTABLE(o->second->cap)) return base::Fail(std::string("no settable option ") + name);
    const SANE_Option_Descriptor* d = o->second;
    if ((d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
        d->size != static_cast<SANE_Int>(sizeof(SANE_Word))) {
      return base::Fail(std::string("option ") + name + " is not a number");
    }
    const bool fixed = d->type == SANE_TYPE_FIXED;
    auto toDouble = [&](SANE_Word w) { return fixed ? SANE_UNFIX(w) : static_cast<double>(w); };
    double v = want;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range != nullptr) {
      double lo = toDouble(d->constraint.range->min), hi = toDouble(d->constraint.range->max);
      double q = toDouble(d->constraint.range->quant);
      v = std::clamp(v, lo, hi);
      if (q > 0) v = std::min(hi, lo + std::round((v - lo) / q) * q);
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list != nullptr) {
      const SANE_Word* list = d->constraint.word_list;
      std::optional<double> best;
      for (SANE_Word i = 1; i <= list[0]; ++i) {
        double c = toDouble(list[i]);
        if (!best || std::abs(c - want) < std::abs(*best - want)) best = c;
      }
      if (!best) return base::Fail(std::string("option ") + name + " offers no value");
      v = *best;
    }
    SANE_Word w = fixed ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v));
    SANE_Status st = sane_control_option(h_, o->first, SANE_ACTION_SET_VALUE, &w, nullptr);
    if (st != SANE_STATUS_GOOD) return base::Fail(failure(std::string("set ") + name, st));
    return {};
  }

  // The values a number option allows, as whole numbers: its word list or its range.
  wia::SubTypeValues numberValues(const char* name) const {
    wia::SubTypeValues out;
    auto o = find(name);
    if (!o) return out;
    const SANE_Option_Descriptor* d = o->second;
    if (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) return out;
    auto whole = [&](SANE_Word w) {
      return static_cast<std::int64_t>(std::lround(d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : w));
    };
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range != nullptr) {
      const SANE_Range& r = *d->constraint.range;
      out.Range = wia::ValueRange{whole(r.min), whole(r.max), std::max<std::int64_t>(1, whole(r.quant))};
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list != nullptr) {
      const SANE_Word* list = d->constraint.word_list;
      for (SANE_Word i = 1; i <= list[0]; ++i) out.List.push_back(whole(list[i]));
    }
    return out;
  }

 private:
  SessionPtr session_;
  SANE_Handle h_;
};

using HandlePtr = std::shared_ptr<Handle>;

// The WIA document-handling value a SANE source stands for: feeder, flatbed, duplex feeder, or 0.
std::int64_t sourceKind(const std::string& source) {
  std::string s = lower(source);
  if (has(s, "duplex")) return wia::kFeeder | wia::kDuplex;
  if (has(s, "adf") || has(s, "feeder") || has(s, "automatic document")) return wia::kFeeder;
  if (has(s, "flatbed")) return wia::kFlatbed;
  return 0;
}

enum class Mode { Unknown, Color, Gray, Lineart };

Mode modeKind(const std::string& mode) {
  std::string m = lower(mode);
  if (has(m, "color") || has(m, "colour")) return Mode::Color;
  if (has(m, "lineart") || has(m, "binary") || has(m, "halftone") || has(m, "black")) return Mode::Lineart;
  if (has(m, "gray") || has(m, "grey")) return Mode::Gray;
  return Mode::Unknown;
}

// The colour mode the device is in now: line art also when a grey mode runs at one bit.
Mode currentMode(const Handle& h) {
  auto mode = h.getString(SANE_NAME_SCAN_MODE);
  if (!mode) return Mode::Unknown;
  Mode m = modeKind(*mode);
  if (m == Mode::Gray && h.getNumber(SANE_NAME_BIT_DEPTH) == 1.0) return Mode::Lineart;
  return m;
}

base::Result<void> setIntent(Handle& h, std::int64_t intent) {
  Mode want = intent == wia::kIntentColor  ? Mode::Color
              : intent == wia::kIntentGray ? Mode::Gray
              : intent == wia::kIntentText ? Mode::Lineart
                                           : Mode::Unknown;
  if (want == Mode::Unknown) return base::Fail("intent " + std::to_string(intent) + " not offered");
  auto modes = h.choices(SANE_NAME_SCAN_MODE);
  auto pick = [&](Mode m) -> std::optional<std::string> {
    for (const auto& s : modes) {
      if (modeKind(s) == m) return s;
    }
    return std::nullopt;
  };
  const auto depths = h.numberValues(SANE_NAME_BIT_DEPTH).List;
  auto offers = [&](std::int64_t d) { return std::find(depths.begin(), depths.end(), d) != depths.end(); };
  if (auto mode = pick(want)) {
    if (auto set = h.setString(SANE_NAME_SCAN_MODE, *mode); !set) return set;
    // A depth left at one bit by an earlier line-art scan would make a colour or grey page black and white.
    if (want != Mode::Lineart && offers(8)) (void)h.setNumber(SANE_NAME_BIT_DEPTH, 8);
    if (want == Mode::Lineart && offers(1)) (void)h.setNumber(SANE_NAME_BIT_DEPTH, 1);
    return {};
  }
  // Without a line-art mode, one-bit grey is line art.
  if (want == Mode::Lineart && offers(1)) {
    if (auto gray = pick(Mode::Gray)) {
      if (auto set = h.setString(SANE_NAME_SCAN_MODE, *gray); !set) return set;
      return h.setNumber(SANE_NAME_BIT_DEPTH, 1);
    }
  }
  return base::Fail("intent " + std::to_string(intent) + " not offered");
}

// One scanned page as pixels.
class Page final : public wia::ImageFile {
 public:
  explicit Page(pipeline::Image img) : img_(std::move(img)) {}
  base::Result<void> SaveFile(const std::filesystem::path& path) override {
    auto jpeg = pipeline::EncodeJPEG(img_, kJpegQuality);
    if (!jpeg) return base::Fail(jpeg.error());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
    std::size_t done = 0;
    while (done < jpeg->size()) {
      ssize_t n = ::write(fd, jpeg->data() + done, jpeg->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::Error::FromErrno(err, "write", path.string()));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path.string()));
    return {};
  }

 private:
  pipeline::Image img_;
};

struct Frame {
  SANE_Parameters params;
  std::string data;
};

// The error of a transfer cut short by Cancel.
base::Error cancelled() { return failure("read page", SANE_STATUS_CANCELLED); }

// Reads one frame after sane_start succeeded; a raised `cut` ends it at the next block.
base::Result<Frame> readFrame(SANE_Handle h, const std::atomic<bool>& cut) {
  Frame f{};
  SANE_Status st = sane_get_parameters(h, &f.params);
  if (st != SANE_STATUS_GOOD) return base::Fail(failure("scan parameters", st));
  const SANE_Parameters& p = f.params;
  if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
    return base::Fail(wia::ComFailure("unsupported sample depth " + std::to_string(p.depth), wia::kGeneralError));
  }
  int samples = p.format == SANE_FRAME_RGB ? 3 : 1;
  if (p.pixels_per_line <= 0 || p.pixels_per_line > kMaxSide ||
      static_cast<std::int64_t>(p.bytes_per_line) * 8 <
          static_cast<std::int64_t>(p.pixels_per_line) * samples * p.depth) {
    return base::Fail(wia::ComFailure("the scanner reported an unusable page size", wia::kGeneralError));
  }
  std::size_t expected =
      p.lines > 0 ? static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines) : 0;
  if (expected > kMaxPageBytes || p.lines > kMaxSide) {
    return base::Fail(wia::ComFailure("the page is too large", wia::kGeneralError));
  }
  f.data.reserve(expected);
  std::vector<SANE_Byte> buf(64 * 1024);
  for (;;) {
    SANE_Int len = 0;
    if (cut.load()) return base::Fail(cancelled());
    st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
    if (st == SANE_STATUS_EOF) break;
    if (st != SANE_STATUS_GOOD) return base::Fail(failure("read page", st));
    f.data.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(len));
    if (f.data.size() > kMaxPageBytes) return base::Fail(wia::ComFailure("the page is too large", wia::kGeneralError));
  }
  return f;
}

// One sample of a row as 8 bits: 16-bit samples come in the host's byte order, and one-bit
// samples are 1 for black.
std::uint8_t sample(const std::uint8_t* row, int index, int depth) {
  switch (depth) {
    case 1:
      return (row[index / 8] >> (7 - index % 8)) & 1 ? 0 : 255;
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * index, 2);
      return static_cast<std::uint8_t>(v >> 8);
    }
    default:
      return row[index];
  }
}

base::Result<pipeline::Image> toImage(const std::vector<Frame>& frames) {
  const SANE_Parameters& p = frames.front().params;
  const int width = p.pixels_per_line;
  const std::size_t bpl = static_cast<std::size_t>(p.bytes_per_line);
  std::size_t rows = frames.front().data.size() / bpl;
  for (const auto& f : frames) {
    if (f.params.pixels_per_line != width || static_cast<std::size_t>(f.params.bytes_per_line) != bpl) {
      return base::Fail(wia::ComFailure("the frames of a page differ in size", wia::kGeneralError));
    }
    rows = std::min(rows, f.data.size() / bpl);
  }
  if (rows == 0 || rows > static_cast<std::size_t>(kMaxSide)) {
    return base::Fail(wia::ComFailure("the scanner returned an empty page", wia::kGeneralError));
  }
  const int height = static_cast<int>(rows);
  auto row = [&](const Frame& f, int y) { return reinterpret_cast<const std::uint8_t*>(f.data.data()) + bpl * y; };

  if (frames.size() == 1 && p.format == SANE_FRAME_GRAY) {
    pipeline::Gray g;
    g.rect = {0, 0, width, height};
    g.stride = width;
    g.pix.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) g.Row(y)[x] = sample(row(frames[0], y), x, p.depth);
    }
    return pipeline::Image(std::move(g));
  }
  pipeline::RGBA c;
  c.rect = {0, 0, width, height};
  c.stride = 4 * width;
  c.pix.resize(static_cast<std::size_t>(c.stride) * height);
  if (frames.size() == 1 && p.format == SANE_FRAME_RGB) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = c.Row(y);
      for (int x = 0; x < width; ++x) {
        for (int k = 0; k < 3; ++k) out[4 * x + k] = sample(row(frames[0], y), 3 * x + k, p.depth);
        out[4 * x + 3] = 255;
      }
    }
    return pipeline::Image(std::move(c));
  }
  // Three-pass scanners send the red, green and blue planes as frames of their own.
  const Frame* planes[3] = {nullptr, nullptr, nullptr};
  for (const auto& f : frames) {
    if (f.params.format == SANE_FRAME_RED) planes[0] = &f;
    if (f.params.format == SANE_FRAME_GREEN) planes[1] = &f;
    if (f.params.format == SANE_FRAME_BLUE) planes[2] = &f;
  }
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return base::Fail(wia::ComFailure("the scanner sent an incomplete page", wia::kGeneralError));
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = c.Row(y);
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) out[4 * x + k] = sample(row(*planes[k], y), x, p.depth);
      out[4 * x + 3] = 255;
    }
  }
  return pipeline::Image(std::move(c));
}

class ScanItem final : public wia::Item {
 public:
  explicit ScanItem(HandlePtr h) : h_(std::move(h)) {}

  base::Result<std::shared_ptr<wia::Properties>> Properties() override {
    HandlePtr h = h_;
    std::vector<std::shared_ptr<wia::Property>> props;
    props.push_back(std::make_shared<FuncProperty>(4098, "Item Name", true, [] { return Value(std::string("Scan")); }));
    props.push_back(std::make_shared<FuncProperty>(wia::kDepth, "Bits Per Pixel", true, [h]() -> base::Result<Value> {
      switch (currentMode(*h)) {
        case Mode::Color:
          return Value(std::int64_t{24});
        case Mode::Lineart:
          return Value(std::int64_t{1});
        default:
          return Value(std::int64_t{8});
      }
    }));
    if (h->find(SANE_NAME_SCAN_MODE)) {
      props.push_back(std::make_shared<FuncProperty>(
          wia::kCurrentIntent, "Current Intent", false,
          [h]() -> base::Result<Value> {
            switch (currentMode(*h)) {
              case Mode::Color:
                return Value(std::int64_t{wia::kIntentColor});
              case Mode::Gray:
                return Value(std::int64_t{wia::kIntentGray});
              case Mode::Lineart:
                return Value(std::int64_t{wia::kIntentText});
              default:
                return Value();
            }
          },
          [h](std::int64_t v) { return setIntent(*h, v); }));
    }
    // Scanners with one resolution for both directions have only "resolution".
    const bool split = h->find(SANE_NAME_SCAN_X_RESOLUTION) && h->find(SANE_NAME_SCAN_Y_RESOLUTION);
    const char* xName = split ? SANE_NAME_SCAN_X_RESOLUTION : SANE_NAME_SCAN_RESOLUTION;
    const char* yName = split ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_RESOLUTION;
    for (auto [id, name, option] : {std::tuple{wia::kHorizontalResolution, "Horizontal Resolution", xName},
                                    std::tuple{wia::kVerticalResolution, "Vertical Resolution", yName}}) {
      if (!h->find(option)) continue;
      std::string opt = option;
      props.push_back(std::make_shared<FuncProperty>(
          id, name, false,
          [h, opt]() -> base::Result<Value> {
            auto v = h->getNumber(opt.c_str());
            if (!v) return Value();
            return Value(static_cast<std::int64_t>(std::lround(*v)));
          },
          [h, opt](std::int64_t v) { return h->setNumber(opt.c_str(), static_cast<double>(v)); },
          [h, opt] { return h->numberValues(opt.c_str()); }));
    }
    return std::make_shared<PropertyList>(std::move(props));
  }

  // SANE lets sane_cancel come from another thread while the scanning one reads: the driver ends
  // the read under way. The flag covers a cancel that comes just before a start or between reads.
  void Cancel() override {
    cut_.store(true);
    sane_cancel(h_->get());
  }

  base::Result<std::shared_ptr<wia::ImageFile>> Transfer(const std::string& format) override {
    if (format != wia::kFormatJPEG) return base::Fail(wia::ComFailure("unsupported format " + format, 0x80070057));
    std::vector<Frame> frames;
    for (;;) {
      if (cut_.load()) return base::Fail(cancelled());
      SANE_Status st = sane_start(h_->get());
      if (st != SANE_STATUS_GOOD) {
        // A failed start leaves the device ready for the next one only after a cancel.
        sane_cancel(h_->get());
        return base::Fail(failure("start scan", st));
      }
      auto frame = readFrame(h_->get(), cut_);
      if (!frame) {
        sane_cancel(h_->get());
        return base::Fail(frame.error());
      }
      bool last = frame->params.last_frame != 0;
      frames.push_back(std::move(*frame));
      if (last || frames.size() >= 3) break;
    }
    auto img = toImage(frames);
    if (!img) return base::Fail(img.error());
    return std::make_shared<Page>(std::move(*img));
  }

 private:
  HandlePtr h_;
  std::atomic<bool> cut_{false};  // Cancel was called
};

class Scanner final : public wia::Device {
 public:
  explicit Scanner(HandlePtr h) : h_(std::move(h)) {}

  base::Result<std::shared_ptr<wia::Properties>> Properties() override {
    HandlePtr h = h_;
    std::vector<std::shared_ptr<wia::Property>> props;
    std::int64_t caps = 0;
    for (const auto& s : h->choices(SANE_NAME_SCAN_SOURCE)) caps |= sourceKind(s);
    auto pages = std::make_shared<std::int64_t>(0);
    if (caps != 0) {
      props.push_back(std::make_shared<FuncProperty>(
          wia::kDocumentHandlingCapabilities, "Document Handling Capabilities", true, [caps] { return Value(caps); }));
      props.push_back(std::make_shared<FuncProperty>(
          wia::kDocumentHandlingSelect, "Document Handling Select", false,
          [h]() -> base::Result<Value> {
            auto s = h->getString(SANE_NAME_SCAN_SOURCE);
            return s ? Value(sourceKind(*s)) : Value();
          },
          [h](std::int64_t v) -> base::Result<void> {
            // Duplex alone means both sides from the feeder.
            std::int64_t want = (v & wia::kDuplex) != 0 ? (wia::kFeeder | wia::kDuplex) : v;
            for (const auto& s : h->choices(SANE_NAME_SCAN_SOURCE)) {
              if (sourceKind(s) == want) return h->setString(SANE_NAME_SCAN_SOURCE, s);
            }
            return base::Fail(wia::ComFailure("document handling " + std::to_string(v) + " not offered", 0x80070057));
          }));
    }
    props.push_back(std::make_shared<FuncProperty>(
        wia::kPages, "Pages", false, [pages] { return Value(*pages); },
        [pages](std::int64_t v) -> base::Result<void> {
          *pages = v;
          return {};
        }));
    return std::make_shared<PropertyList>(std::move(props));
  }

  base::Result<std::shared_ptr<wia::Collection<wia::Item>>> Items() override {
    return std::make_shared<List<wia::Item>>(std::vector<std::shared_ptr<wia::Item>>{std::make_shared<ScanItem>(h_)});
  }

 private:
  HandlePtr h_;
};

struct DeviceRecord {
  std::string name, vendor, model, type;
};

class Info final : public wia::DeviceInfo {
 public:
  Info(SessionPtr s, DeviceRecord d) : session_(std::move(s)), d_(std::move(d)) {}
  base::Result<int> Type() override {
    // SANE also offers cameras; WIA counts only scanners as type 1.
    return has(lower(d_.type), "camera") ? 2 : 1;
  }
  base::Result<Value> DeviceID() override { return Value(d_.name); }
  base::Result<std::shared_ptr<wia::Properties>> Properties() override {
    std::string display = d_.vendor.empty() ? d_.model : d_.model.empty() ? d_.vendor : d_.vendor + " " + d_.model;
    std::vector<std::shared_ptr<wia::Property>> props{
        std::make_shared<FuncProperty>(2, "Unique Device ID", true, [id = d_.name] { return Value(id); }),
        std::make_shared<FuncProperty>(3, "Manufacturer", true, [v = d_.vendor] { return Value(v); }),
        std::make_shared<FuncProperty>(4, "Description", true, [v = d_.type] { return Value(v); }),
        std::make_shared<FuncProperty>(7, "Name", true, [display] { return Value(display); }),
    };
    return std::make_shared<PropertyList>(std::move(props));
  }
  base::Result<std::shared_ptr<wia::Device>> Connect() override {
    SANE_Handle h = nullptr;
    SANE_Status st = sane_open(d_.name.c_str(), &h);
    if (st != SANE_STATUS_GOOD) return base::Fail(failure("open " + d_.name, st));
    return std::make_shared<Scanner>(std::make_shared<Handle>(session_, h));
  }

 private:
  SessionPtr session_;
  DeviceRecord d_;
};

class Manager final : public wia::DeviceManager {
 public:
  explicit Manager(SessionPtr s) : session_(std::move(s)) {}
  base::Result<std::shared_ptr<wia::Collection<wia::DeviceInfo>>> DeviceInfos() override {
    const SANE_Device** list = nullptr;
    SANE_Status st = sane_get_devices(&list, SANE_FALSE);
    if (st != SANE_STATUS_GOOD) return base::Fail(failure("list scanners", st));
    std::vector<std::shared_ptr<wia::DeviceInfo>> infos;
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    for (const SANE_Device** d = list; d != nullptr && *d != nullptr; ++d) {
      infos.push_back(std::make_shared<Info>(
          session_, DeviceRecord{text((*d)->name), text((*d)->vendor), text((*d)->model), text((*d)->type)}));
    }
    return std::make_shared<List<wia::DeviceInfo>>(std::move(infos));
  }

 private:
  SessionPtr session_;
};

class Automation final : public wia::Automation {
 public:
  base::Result<std::shared_ptr<wia::DeviceManager>> CreateDeviceManager() override {
    std::lock_guard lock(mu_);
    if (!session_) {
      auto s = Session::Get();
      if (!s) return base::Fail(s.error());
      session_ = *s;
    }
    return std::make_shared<Manager>(session_);
  }

 private:
  std::mutex mu_;
  SessionPtr session_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<wia::Automation> NewAutomation() { return std::make_shared<Automation>(); }

}  // namespace quillpost::scan::sane

// Scanner drivers run their readers in threads that they switch to asynchronous cancellation and
// end with pthread_cancel when a scan stops. Cancelled asynchronously, a thread can die anywhere:
// inside the dynamic loader's lock (taken for a first thread_local, a dlopen, a thread's start),
// which is then held for ever, and the agent's next page or scan that needs it hangs. This
// definition takes the C library's place for the drivers (the program's own symbols come first and
// the build exports this one) and keeps every thread's cancellation deferred: a reader still ends
// at its next read, write or wait, never in the middle of the loader's work.
extern "C" int pthread_setcanceltype(int type, int* oldtype) noexcept {
  if (type != PTHREAD_CANCEL_DEFERRED && type != PTHREAD_CANCEL_ASYNCHRONOUS) return EINVAL;
  if (oldtype != nullptr) *oldtype = PTHREAD_CANCEL_DEFERRED;
  return 0;
}
