#include "app/run.h"

int main(int argc, char** argv) { return ondrel::app::run(argc, argv); }
