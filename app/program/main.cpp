// zelto-connect: the desktop program. It takes no command-line arguments of its own.
#include "app/program/program.h"

int main() { return app::main::run_program(); }
