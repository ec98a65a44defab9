// An audit library (LD_AUDIT) that sends the program a signal while the dynamic loader maps its
// libraries, before any code of the program or of its libraries runs. QP_LOAD_SIGNAL="<signal
// number>" names the signal; it is sent once, as the loader opens the program's fifth library.
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>

extern "C" unsigned la_version(unsigned) { return LAV_CURRENT; }

extern "C" unsigned la_objopen(struct link_map*, Lmid_t lmid, std::uintptr_t*) {
  static int opened = 0;
  if (lmid != LM_ID_BASE || ++opened != 5) return 0;
  if (const char* sig = ::getenv("QP_LOAD_SIGNAL")) ::kill(::getpid(), static_cast<int>(::strtol(sig, nullptr, 10)));
  return 0;
}
