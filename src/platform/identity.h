// The platform this build runs on, as the agent names it to servers, logs and reports. The one
// place these texts come from: a Windows build says "windows"/"amd64".
#pragma once

#include <string_view>

namespace quillpost::platform {

inline constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unknown architecture: name it here"
#endif

}  // namespace quillpost::platform
