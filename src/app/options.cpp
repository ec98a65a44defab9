#include "src/app/options.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "src/app/exit_codes.h"
#include "src/platform/programs.h"

namespace quillpost::app {

namespace {

constexpr std::string_view kFakeScanner = "fake-scanner";

void writeUsage(std::ostream& err) {
  err << "Usage: " << platform::kAgentProgram << " [-fake-scanner DIR] [pairing link ...]\n"
      << "  -fake-scanner DIR\n"
      << "        development: scan the images in this directory instead of a device\n";
}

ParsedOptions usageError(std::ostream& err, std::string_view problem) {
  err << problem << "\n";
  writeUsage(err);
  return {std::nullopt, kExitUsage};
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, std::ostream& err) {
  Options opts;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: positionals start here
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError(err, "bad option syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      writeUsage(err);
      return {std::nullopt, kExitOK};
    }
    if (name != kFakeScanner) return usageError(err, "unknown option: -" + std::string(name));
    if (!value) {
      if (i == args.size()) return usageError(err, "option needs a value: -" + std::string(name));
      value = args[i++];
    }
    opts.fakeScanner = std::string(*value);
  }
  opts.positionals.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {std::move(opts), kExitOK};
}

std::string EncodeHandedArguments(std::span<const std::string> args) {
  std::string value;
  for (const std::string& arg : args) value.append(std::to_string(arg.size())).append(":").append(arg);
  return value;
}

std::optional<std::vector<std::string>> DecodeHandedArguments(std::string_view value) {
  std::vector<std::string> args;
  while (!value.empty()) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    const auto digits = static_cast<std::size_t>(end - value.data());
    if (ec != std::errc() || digits == value.size() || *end != ':') return std::nullopt;
    value.remove_prefix(digits + 1);
    if (length > value.size()) return std::nullopt;
    args.emplace_back(value.substr(0, length));
    value.remove_prefix(length);
  }
  return args;
}

int CheckOptions(const Options& options, std::ostream& err) {
  if (options.fakeScanner.empty()) return kExitOK;
  std::error_code ec;
  auto st = std::filesystem::status(options.fakeScanner, ec);
  if (!ec && std::filesystem::is_directory(st)) return kExitOK;
  const std::string why = ec ? ec.message() : "not a folder";
  std::string message = "-";
  message.append(kFakeScanner).append(" ").append(options.fakeScanner).append(": ").append(why);
  return usageError(err, message).exitCode;
}

}  // namespace quillpost::app
