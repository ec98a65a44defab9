/*
 * Keeps scheduled-task definitions as files under a root folder and answers the task tool's
 * command line. Run lowercases the command and options, and collects the /TN and /XML values and
 * the /F flag. It maps the backslash-separated task name to a path through taskFile, then creates,
 * deletes or queries that file. Each failure returns "exit status 1" with an "ERROR: " line as
 * output. Definition reads a stored file back through the same mapping.
 */
#include "src/platform/tasks.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "sablekit/base/files.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// A task definition is a small XML document; anything larger is not one.
constexpr std::size_t kMaxDefinition = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  // Folds ASCII letters only: adding 32 turns 'A' (65) into 'a' (97), and every other byte stays.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

TaskToolResult failed(std::string message) {
  std::string output = "ERROR: " + message;
  // The status and the printed line are kept apart: callers see "exit status 1" as the error and
  // the message only in the output.
  return {base::Fail(base::Error("exit status 1")), std::move(output)};
}

}  // namespace

TaskScheduler TaskScheduler::Default() {
  if (const char* v = std::getenv(kTasksRootVariable); v != nullptr && v[0] != '\0') return TaskScheduler(v);
  return TaskScheduler("/var/lib/quillpost/tasks");
}

base::Result<fs::path> TaskScheduler::taskFile(std::string_view name) const {
  if (root_.empty()) return base::Fail("the task store has no root folder");
  fs::path file = root_;
  std::string_view rest = name;
  // One leading backslash is optional: "\Vantorium\Quillpost Update" and "Vantorium\Quillpost
  // Update" both give <root>/Vantorium/Quillpost Update.xml.
  if (rest.starts_with('\\')) rest.remove_prefix(1);
  if (rest.empty()) return base::Fail("no task name");
  while (true) {
    auto sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    // Each part must be a single path entry, so an empty part from two backslashes in a row, or a
    // ".." part, is refused before the path grows.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return base::Fail("invalid task name \"" + std::string(name) + "\"");
    }
    if (sep == std::string_view::npos) {
      file /= std::string(part) + ".xml";
      break;
    }
    file /= std::string(part);
    rest.remove_prefix(sep + 1);
  }
  return file;
}

TaskToolResult TaskScheduler::Run(const std::vector<std::string>& args) const {
  if (args.empty()) return failed("no command given");
  std::string command = lower(args[0]);
  std::map<std::string, std::optional<std::string>> opts;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string opt = lower(args[i]);
    if (opt == "/tn" || opt == "/xml") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return failed(args[i] + " needs a value");
      // A repeated option keeps its last value, and a missing or empty value is refused first.
      opts[opt] = args[++i];
    } else if (opt == "/f") {
      opts[opt] = std::nullopt;
    } else {
      return failed("invalid argument \"" + args[i] + "\"");
    }
  }
  if (!opts.contains("/tn")) return failed("no task name given (/TN)");
  // Only /F stores no value, so the /TN entry always holds one.
  const std::string name = *opts["/tn"];
  auto file = taskFile(name);
  if (!file) return failed(file.error().Message());
  std::error_code ec;
  // Existence is checked once, before the command is known. It decides whether create may
  // overwrite, and whether delete and query succeed.
  bool exists = fs::is_regular_file(*file, ec);

  if (command == "/create") {
    if (!opts.contains("/xml")) return failed("no definition given (/XML)");
    if (exists && !opts.contains("/f")) return failed("the task \"" + name + "\" already exists");
    auto xml = base::ReadFile(*opts["/xml"], base::DefaultFileSystem(), kMaxDefinition);
    if (!xml) return failed(xml.error().Message());
    if (xml->empty()) return failed("the task definition is empty");
    // Folders made with 0700 and the file with 0600 leave definitions readable only by their
    // owner.
    if (auto made = base::MakeDirs(file->parent_path(), 0700); !made) return failed(made.error().Message());
    if (auto w = base::WriteFileAtomic(*file, *xml, 0600); !w) return failed(w.error().Message());
    return {{}, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created."};
  }
  if (opts.contains("/xml")) return failed("/XML is only for /Create");
  // /F is accepted with /Delete but does not change what deletion does.
  if (command == "/delete") {
    if (!exists) return failed("the task \"" + name + "\" does not exist");
    if (auto r = base::RemoveAll(*file); !r) return failed(r.error().Message());
    return {{}, "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted."};
  }
  if (command == "/query") {
    if (!exists) return failed("the task \"" + name + "\" does not exist");
    return {{}, name};
  }
  return failed("invalid command \"" + args[0] + "\"");
}

base::Result<std::string> TaskScheduler::Definition(std::string_view name) const {
  auto file = taskFile(name);
  if (!file) return base::Fail(file.error());
  return base::ReadFile(*file, base::DefaultFileSystem(), kMaxDefinition);
}

}  // namespace quillpost::platform
