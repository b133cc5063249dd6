/*
 * Hands the command line over and returns the program's exit status.
 */
#include "app/program.h"

int main(int argc, char** argv) { return ondrel::app::run(argc, argv); }
