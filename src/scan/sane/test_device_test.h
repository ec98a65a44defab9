// Points SANE at a private configuration that offers only its own "test" backend (two virtual
// devices, test:0 and test:1, each with a flatbed and a ten-sheet document feeder), so tests
// scan from a device that behaves as a real one. Call before the first SANE use in the process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quillpost::scan::sane {

// The configuration folder, made once per process and set as SANE_CONFIG_DIR; removed when the
// process ends.
inline const std::filesystem::path& UseSaneTestDevice() {
  struct Config {
    std::filesystem::path dir;
    Config() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qp-sane-XXXXXX").string();
      const char* made = ::mkdtemp(tmpl.data());
      if (made == nullptr) return;  // SANE then finds no device, and the tests say so
      dir = made;
      std::ofstream(dir / "dll.conf") << "test\n";
      // A picture with grey levels and colours, so colour, grey and line-art pages differ.
      std::ofstream(dir / "test.conf") << "number_of_devices 2\n"
                                          "mode Gray\n"
                                          "depth 8\n"
                                          "test-picture \"Color pattern\"\n"
                                          "br_x 80.0\n"
                                          "br_y 100.0\n";
      ::setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
    }
    ~Config() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Config config;
  return config.dir;
}

}  // namespace quillpost::scan::sane
