// The settings window's service: the methods the settings page calls by the name
// "main.AppService." + method, with JSON arguments. It forwards to the state's components.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "src/app/own_paths.h"
#include "src/app/state.h"
#include "src/shell/shell.h"

namespace quillpost::app {

inline constexpr std::string_view kServicePrefix = "main.AppService.";

// The result of SubmitIssue.
struct IssueReceipt {
  std::string Receipt;
  bool Copied = false;
};
void to_json(base::OrderedJson& j, const IssueReceipt& r);

// The allowed-sites entries as saved: trimmed, trailing "/" removed, empty entries skipped,
// scheme and host lower-cased and a default port dropped. The first entry the origin filter could
// never match fails with "not an origin: <entry> (use https://host or https://*.host)".
base::Result<std::vector<std::string>> NormaliseOrigins(const std::vector<std::string>& entries);

// Whether the text is an http or https link (what OpenURL will open).
bool WebLink(const std::string& text);

class AppService {
 public:
  explicit AppService(State& st) : st_(st) {}

  // Seam for tests: sends a problem report; empty: the logs' SubmitIssue.
  std::function<base::Result<std::string>(const base::Context&, const std::string& server, const std::string& text,
                                          const base::OrderedJson& state)>
      Submit;

  // Ends the contexts of the calls running now and of every later one (the shutdown).
  void Stop() { life_.second(); }

  // Every method under its full name, for the shell to bind.
  std::map<std::string, shell::Method> Methods();

  base::OrderedJson GetState() const;
  base::Result<std::vector<scan::Device>> ListScanners();
  base::Result<std::vector<scan::Prop>> DeviceProps(const std::string& id);
  scan::Settings GetDeviceSettings(const std::string& id);
  base::Result<void> SetDeviceSettings(const std::string& id, const scan::Settings& settings);
  base::Result<void> SetAllowedOrigins(const std::vector<std::string>& entries);
  base::Result<void> PairRemote(const std::string& text);
  void UnpairRemote();
  void Unpair(const std::string& id);
  base::Result<void> SignOut();
  base::Result<void> SetLoginItem(bool on);
  void RemoveLegacyAgents();
  std::string Logs() const;
  bool CopyLogs();
  base::Result<IssueReceipt> SubmitIssue(const std::string& text);
  bool CopyText(const std::string& text);
  base::Result<update::Result> CheckForUpdate();
  base::Result<void> OpenVantorium();
  base::Result<void> InstallUpdate();
  base::Result<void> OpenURL(const std::string& text);

 private:
  base::Clock& clock() const { return st_.Clock != nullptr ? *st_.Clock : base::RealClock(); }

  State& st_;
  const std::pair<base::Context, std::function<void()>> life_ = base::WithCancel(base::Context::Background());
};

}  // namespace quillpost::app
