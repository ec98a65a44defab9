/*
 * Builds and reads back the package installer's command line, starts the installer detached, maps
 * the installer's result codes to and from 8-bit exit statuses, and keeps a JSON file of installed
 * products that answers queries with those codes. The database holds nothing but its file path:
 * each of EnumProducts, ProductInfo, Add and Remove calls load to reread the whole file, and Add
 * and Remove then rewrite it through save. Changes made by another process therefore show up at
 * the next call. A file that cannot be parsed makes every call fail, and it is never overwritten.
 */
#include "src/platform/installer.h"

#include <cstdlib>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "src/platform/folders.h"
#include "src/platform/names.h"
#include "src/platform/process.h"

namespace quillpost::platform {

namespace base = sablekit::base;

// An empty QUILLPOST_SYSTEM_ROOT counts as unset, so an empty value never yields a relative
// "System32".
std::filesystem::path SystemProgramsDir() {
  const char* root = std::getenv("QUILLPOST_SYSTEM_ROOT");
  if (root != nullptr && *root != '\0') return std::filesystem::path(root) / "System32";
  return "/usr/lib/quillpost/system";
}

std::filesystem::path UserTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// The order is one that ParsePackageInstallArgs accepts, so its output always parses back, and
// each path stays a single argument even when it contains spaces.
std::vector<std::string> PackageInstallArgs(const std::filesystem::path& package, const std::filesystem::path& log) {
  return {"/i", package.string(), "/qn", "/norestart", "/l*v", log.string()};
}

base::Result<PackageInstallCommand> ParsePackageInstallArgs(const std::vector<std::string>& args) {
  auto lower = [](std::string s) {
    // Only ASCII letters change: 'I' (65) becomes 'i' (97). Other bytes, including non-ASCII ones,
    // stay as they are, so "/QN" matches "/qn".
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  PackageInstallCommand cmd;
  bool have_package = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt = lower(args[i]);
    bool takes_value = opt == "/i" || opt == "/l*v";
    // This check runs before the dispatch, so both a trailing "/i" and "/i" followed by "" fail
    // with the option spelled as given, e.g. "/I needs a path".
    if (takes_value && (i + 1 >= args.size() || args[i + 1].empty())) return base::Fail(args[i] + " needs a path");
    if (opt == "/i") {
      if (have_package) return base::Fail("/i given twice");
      // The pre-increment consumes the value, and the loop's own ++i then moves past it.
      cmd.package = args[++i];
      have_package = true;
    } else if (opt == "/l*v") {
      // A repeated /l*v is accepted and the last one wins, unlike /i.
      cmd.log = args[++i];
    } else if (opt == "/qn") {
      cmd.quiet = true;
    } else if (opt == "/norestart") {
      cmd.no_restart = true;
    } else {
      // Anything else, including property settings such as "REBOOT=Force", is refused with the
      // argument quoted as given.
      return base::Fail("unsupported argument \"" + args[i] + "\"");
    }
  }
  if (!have_package) return base::Fail("no package given (/i)");
  return cmd;
}

base::Result<void> StartPackageInstall(const std::filesystem::path& system_dir, const std::filesystem::path& package,
                                       const std::filesystem::path& log) {
  return StartDetached(system_dir / kPackageInstallerProgram, PackageInstallArgs(package, log));
}

namespace {
// Pairs of a small exit status and an installer result. Both lookups scan this table, so each
// status and each result appears once and the mapping works both ways.
constexpr std::pair<int, unsigned> kResultStatuses[] = {
    {0, kInstallSuccess},        {1, kInstallFailure},         {2, kInstallUnknownProduct},
    {3, kInstallAlreadyRunning}, {4, kInstallRebootInitiated}, {5, kInstallRebootRequired},
};
}  // namespace

unsigned InstallerResult(int exitStatus) {
  for (auto [status, result] : kResultStatuses) {
    if (status == exitStatus) return result;
  }
  // A status outside the table passes through unchanged, e.g. 77 gives 77.
  return static_cast<unsigned>(exitStatus);
}

int InstallerExitStatus(unsigned result) {
  for (auto [status, r] : kResultStatuses) {
    if (r == result) return status;
  }
  // A result outside the table keeps only its low 8 bits, so 77 stays 77 and a larger code is cut
  // to fit an exit status.
  return static_cast<int>(result & 0xff);
}

InstallerDatabase InstallerDatabase::Default() {
  if (const char* v = std::getenv(kInstallerDatabaseVariable); v != nullptr && v[0] != '\0') {
    return InstallerDatabase(v);
  }
  auto roaming = RoamingAppData();
  // Without a roaming folder the path is empty: load then reports no products, and save fails.
  if (!roaming) return InstallerDatabase(std::filesystem::path());
  return InstallerDatabase(*roaming / "Vantorium" / "Installer" / "products.json");
}

base::Result<std::vector<InstalledProduct>> InstallerDatabase::load() const {
  std::vector<InstalledProduct> out;
  if (file_.empty()) return out;
  // 16 << 20 is 16 MiB, passed to ReadFile as the size bound for the database text.
  auto text = base::ReadFile(file_, base::DefaultFileSystem(), 16 << 20);
  if (!text) {
    // A missing file is an empty database, as it is before the first Add; other read errors are
    // passed on.
    if (text.error().IsNotExist()) return out;
    return base::Fail(text.error());
  }
  auto doc = base::ParseJson(*text);
  if (!doc) return base::Wrap(file_.string() + ": ", doc.error());
  const base::Json* list = base::Member(*doc, "products");
  // A document without "products" also reads as empty.
  if (list == nullptr) return out;
  if (!list->is_array()) return base::Fail(file_.string() + ": \"products\" is not a list");
  for (const auto& p : *list) {
    const base::Json* code = base::Member(p, "code");
    const base::Json* context = base::Member(p, "context");
    const base::Json* props = base::Member(p, "properties");
    // One malformed entry fails the whole load. EnumProducts and ProductInfo turn that into
    // kInstallBadConfiguration, and Add and Remove into an error. "context" must be an unsigned
    // number.
    if (code == nullptr || !code->is_string() || context == nullptr || !context->is_number_unsigned() ||
        (props != nullptr && !props->is_object())) {
      return base::Fail(file_.string() + ": a product without a code and context");
    }
    InstalledProduct product{code->get<std::string>(), context->get<unsigned>(), {}};
    if (props != nullptr) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        // Property values that are not strings are skipped rather than refused.
        if (it.value().is_string()) product.properties[it.key()] = it.value().get<std::string>();
      }
    }
    out.push_back(std::move(product));
  }
  return out;
}

base::Result<void> InstallerDatabase::save(const std::vector<InstalledProduct>& products) const {
  if (file_.empty()) return base::Fail("installer database: no file");
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& p : products) {
    base::OrderedJson props = base::OrderedJson::object();
    // Properties come out in the map's sorted key order, and OrderedJson keeps "code", "context",
    // "properties" in the order written here.
    for (const auto& [k, v] : p.properties) props[k] = v;
    list.push_back({{"code", p.code}, {"context", p.context}, {"properties", props}});
  }
  // The private (0700) folder is created before the atomic write, so the first Add works on a path
  // that does not exist yet.
  if (auto made = base::MakeDirs(file_.parent_path(), 0700); !made) return made;
  return base::WriteFileAtomic(file_, base::Marshal(base::OrderedJson{{"products", list}}, 2));
}

InstallerDatabase::Enumerated InstallerDatabase::EnumProducts(std::size_t index, unsigned contextMask) const {
  auto products = load();
  if (!products) return {kInstallBadConfiguration, {}, 0};
  std::size_t seen = 0;
  for (const auto& p : *products) {
    // A product passes the filter when its context shares any bit with the mask, and seen counts
    // only products that pass, so index counts within the filtered list.
    if ((p.context & contextMask) == 0) continue;
    // The post-increment compares before counting. With contexts 2, 4, 1 and mask 3, index 0 gives
    // the first product and index 1 the third.
    if (seen++ == index) return {kInstallSuccess, p.code, p.context};
  }
  // A default Enumerated carries kInstallNoMoreItems.
  return {};
}

InstallerDatabase::Property InstallerDatabase::ProductInfo(std::string_view code, unsigned context,
                                                           std::string_view property, std::size_t capacity) const {
  auto products = load();
  if (!products) return {kInstallBadConfiguration, {}, 0};
  for (const auto& p : *products) {
    // Unlike EnumProducts, the context must match exactly. The code goes through EqualFold, so
    // "{aaaa}" finds "{AAAA}", and the first match decides the answer.
    if (p.context != context || !EqualFold(p.code, code)) continue;
    auto it = p.properties.find(std::string(property));
    if (it == p.properties.end()) return {kInstallUnknownProperty, {}, 0};
    // Characters here are bytes; the terminator needs one more.
    if (it->second.size() + 1 > capacity) return {kInstallMoreData, {}, it->second.size()};
    return {kInstallSuccess, it->second, it->second.size()};
  }
  return {kInstallUnknownProduct, {}, 0};
}

base::Result<void> InstallerDatabase::Add(const InstalledProduct& product) const {
  auto products = load();
  if (!products) return base::Fail(products.error());
  // A load failure has already returned, so a damaged file is not overwritten. The old entry is
  // erased and the new one appended, so a replaced product moves to the end of the enumeration
  // order.
  std::erase_if(*products, [&](const InstalledProduct& p) {
    return p.context == product.context && EqualFold(p.code, product.code);
  });
  products->push_back(product);
  return save(*products);
}

base::Result<unsigned> InstallerDatabase::Remove(std::string_view code) const {
  auto products = load();
  if (!products) return base::Fail(products.error());
  // Entries with this code are removed in every context, not only one.
  auto removed = std::erase_if(*products, [&](const InstalledProduct& p) { return EqualFold(p.code, code); });
  // Nothing removed is a result, not an error, and the file is left unwritten.
  if (removed == 0) return kInstallUnknownProduct;
  if (auto r = save(*products); !r) return base::Fail(r.error());
  return kInstallSuccess;
}

}  // namespace quillpost::platform
