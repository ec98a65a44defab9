/*
 * Placeholder entry point: Main ignores its arguments and returns zero.
 */
#include "src/app/main.h"

namespace quillpost::app {

int Main(int, char**) { return 0; }

}  // namespace quillpost::app
