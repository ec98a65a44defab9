// The fake TWAIN helper, installed into a helper folder under the program name the client starts.
// Its script (script.json in that folder) says how it behaves; every key is optional:
//
//   "scanners", "settings"   the replies to "Scanners" and "Settings" (default [])
//   "pages"                  texts of the pages a scan writes, as page-0000.jpg, page-0001.jpg, …
//   "page_delay_ms"          pause between pages
//   "growing_pages"          each page is written in two halves, mid-pause, so that the client
//                            sees a page that is still growing (otherwise in one write)
//   "scan_reply"             replaces the "Scan" reply (the output folder) with this value
//   "no_done"                the scan never writes done.jpg
//   "die_after_pages"        the helper ends (exit code 4) after writing this many pages
//   "ready_delay_ms"         pause before "Ready"
//   "listen_delay_ms"        "Ready" comes first and the socket this much later
//   "exit_before_ready"      ends at once with exit code 3
//   "never_ready"            never prints "Ready"
//   "hang"                   commands it reads and never answers
//   "garbage"                commands answered with text that is not JSON
//   "reply_delay_ms"         {"Cmd": ms}: pause before answering that command
//   "listen_as_uid"          listens under this user id (needs root)
//
// It prints "fake helper starting" before anything else, appends its argument and process id to
// starts.log and each request as received to requests.log, and stops a scan at "Stop" (done.jpg
// follows the page being written).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sablekit/base/json.h"

namespace qp_testing {

void InstallFakeHelper(const std::filesystem::path& folder, const std::string& exe, const sablekit::base::Json& script);
// The requests the helper received, oldest first, as sent.
std::vector<std::string> HelperRequests(const std::filesystem::path& folder);
// How many times the helper was started.
int HelperStarts(const std::filesystem::path& folder);

}  // namespace qp_testing
