// The server program.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "server/Daemon.h"
#include "base/StartupLogger.h"

int main(int argc, char** argv) {
  // A run of the server makes its start-up file before anything else runs
  // (DaemonMain); without it the server does not start.
  int result = vexo::DaemonMain(std::vector<std::string>(argv + 1, argv + argc));
  try {
    vexo::DoneStartupLogger();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  return result;
}
