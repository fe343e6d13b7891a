// Prints the web windows' init script as this build fills it (for the browser tests).
#include <iostream>

#include "app/windows/bridge_script.h"

int main() {
  std::cout << app::bridge::filled_script();
  return 0;
}
