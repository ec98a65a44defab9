// fake-vantorium [--port N] [--data FILE] [--tls]: the fake Vantorium server as a program, for
// process-level tests and end-to-end runs. Prints "listening on <origin>" once it serves (with
// --tls, then "certificate <path>": the PEM file for clients to trust); stops on SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sablekit/base/files.h"
#include "testing/fakeserver/fake_server.h"

namespace fs = qp_testing::fakeserver;

namespace {

sablekit::base::Result<fs::Model> loadModel(const std::string& path) {
  auto text = sablekit::base::ReadFile(path);
  if (!text) return sablekit::base::Fail(text.error());
  auto data = sablekit::base::ParseJson(*text);
  if (!data) return sablekit::base::Fail(data.error());
  return fs::Model::FromJson(*data);
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string data_file;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "fake-vantorium: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--data" && i + 1 < argc) {
      data_file = argv[++i];
    } else if (arg == "--tls") {
      tls = true;
    } else {
      std::fprintf(stderr, "usage: fake-vantorium [--port N] [--data FILE] [--tls]\n");
      return 2;
    }
  }

  fs::Model model;
  if (!data_file.empty()) {
    auto loaded = loadModel(data_file);
    if (!loaded) {
      std::fprintf(stderr, "fake-vantorium: %s: %s\n", data_file.c_str(), loaded.error().what());
      return 1;
    }
    model = std::move(*loaded);
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = fs::FakeServer::Start({.port = static_cast<std::uint16_t>(port), .tls = tls});
  if (!server) {
    std::fprintf(stderr, "fake-vantorium: %s\n", server.error().what());
    return 1;
  }
  (*server)->Update([&](fs::Model& m) { m = std::move(model); });
  std::printf("listening on %s\n", (*server)->Origin().c_str());
  if (tls) std::printf("certificate %s\n", (*server)->CertificatePath().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
