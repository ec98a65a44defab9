// quillpost-devserver [--port N] [--agent PATH]: the development server as a program. Prints
// "demo page <address>" once it serves; with --agent, pairing from the page launches that program
// with the pairing link (a running agent takes it over). Stops on SIGINT/SIGTERM.
// quillpost-devserver --write-samples DIR: writes three generated A4 pages (JPEG) for the agent's
// folder scanner and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/devserver/devserver.h"
#include "testing/pages/pages.h"

namespace {

int writeSamples(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int i = 1; i <= 3; ++i) {
    namespace pages = qp_testing::pages;
    std::string jpeg =
        pages::ToJPEG(pages::ScannedPage({.dpi = 200, .color = i == 2, .seed = static_cast<std::uint32_t>(i)}));
    auto path = dir / ("page-" + std::to_string(i) + ".jpg");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "quillpost-devserver: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qp_testing::devserver::DevServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "quillpost-devserver: bad port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--write-samples" && i + 1 < argc) {
      return writeSamples(argv[i + 1]);
    } else if (arg == "--agent" && i + 1 < argc) {
      options.agent = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quillpost-devserver [--port N] [--agent PATH] | --write-samples DIR\n");
      return 2;
    }
  }

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto dev = qp_testing::devserver::DevServer::Start(options);
  if (!dev) {
    std::fprintf(stderr, "quillpost-devserver: %s\n", dev.error().what());
    return 1;
  }
  std::printf("demo page %s\n", (*dev)->PageURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
