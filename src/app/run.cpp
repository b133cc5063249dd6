#include "app/run.h"

#include <cstdio>

namespace ondrel::app {

int run(int /*argc*/, char** /*argv*/) {
  std::puts("Ondrel " ONDREL_VERSION);
  return 0;
}

}  // namespace ondrel::app
