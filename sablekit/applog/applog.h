// The process's logging, set up once at start: the log file in the data folder, the install
// identifier that names this installation, and the logger that every component writes through
// (also made the default logger).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/log/log.h"

namespace sablekit::applog {

struct Options {
  std::string product;                // product name ("Quillpost.app")
  std::string version;                // the program's version
  std::filesystem::path dir;          // folder of the log files
  std::string name;                   // base name of the log files ("quillpost")
  log::Level level = log::LevelInfo;  // lowest level written to the log file
  std::string os;                     // the platform the "started" record names
  std::string arch;
  std::vector<log::Attr> attrs;  // extra attributes of the "started" record
};

class LogFile;

// The logging state, kept for the whole run.
struct Logs {
  log::Logger logger;
  std::string installID;
  std::string product;
  std::string version;
  std::shared_ptr<LogFile> file;

  // Closes the log file; later records are dropped. A second call does nothing.
  void Close();
};

// Creates the folder (0700), opens Name + ".log" for appending (0600), reads or makes the install
// identifier, makes the file logger the default logger, deletes the unused Name + ".debug.log" and
// logs the NOTICE "started". Fails only when the folder or the log file cannot be made.
base::Result<std::unique_ptr<Logs>> Setup(Options options);

// The install identifier in `dir`: the trimmed content of "install-id" when it has at least 8
// characters; otherwise a new one (32 lower-case hexadecimal characters) written there (0600). A
// failed write is ignored: the next start makes another.
std::string InstallID(const std::filesystem::path& dir);

}  // namespace sablekit::applog
