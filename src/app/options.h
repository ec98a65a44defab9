// The command line of the tray agent: one option and positional arguments (pairing links).
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::app {

struct Options {
  std::string fakeScanner;               // folder of images to scan instead of a device; "" = none
  std::vector<std::string> positionals;  // every argument from the first that is not an option
};

struct ParsedOptions {
  std::optional<Options> options;  // nullopt when the process is to end with exitCode
  int exitCode = 0;
};

// Parses the arguments after the program name. An option is written with one or two dashes
// ("-fake-scanner", "--fake-scanner"); its value follows as the next argument or after "=".
// Parsing stops at the first argument that is not an option (a lone "-" is not one) or after "--".
// "-h"/"-help" write the usage to `err` and give exit code 0; an unknown or malformed option, or
// one without its value, writes the problem and the usage and gives exit code 2.
ParsedOptions ParseOptions(std::span<const std::string> args, std::ostream& err);

// The arguments as the variable kHandedArgumentsVariable holds them, and back: nullopt when the
// value is malformed.
std::string EncodeHandedArguments(std::span<const std::string> args);
std::optional<std::vector<std::string>> DecodeHandedArguments(std::string_view value);

// Checks what the options name: a "fake-scanner" folder must be a folder that exists. Writes the
// problem and the usage to `err` and gives exit code 2; 0 when the options can be used.
int CheckOptions(const Options& options, std::ostream& err);

}  // namespace quillpost::app
