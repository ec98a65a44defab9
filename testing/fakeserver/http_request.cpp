#include <strings.h>

#include "sablekit/base/url.h"
#include "testing/fakeserver/http_server.h"

namespace qp_testing::fakeserver {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

std::string Request::QueryValue(std::string_view key) const {
  sablekit::base::URL url;
  url.raw_query = query;
  return url.QueryValue(key);
}

}  // namespace qp_testing::fakeserver
