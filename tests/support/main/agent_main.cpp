// The agent as the tests of the whole program start it: the program itself, with the one
// difference that its search for the AI tools, Node.js and npm never leaves its HOME (the
// system's own tool folders are read inside it), so that it finds only a test's fakes.

#include "app/program.h"
#include "cli/common/discovery.h"

int main(int argc, char** argv) {
  ondrel::cli::common::configure_discovery({.system_dirs_in_home = true});
  return ondrel::app::run(argc, argv);
}
