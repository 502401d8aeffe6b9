// The server program.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "server/Daemon.h"
#include "base/StartupLogger.h"

int main(int argc, char** argv) {
  // The start-up file comes before anything else runs; without it the program does not start.
  try {
    vexo::InitStartupLogger();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  int result = vexo::DaemonMain(std::vector<std::string>(argv + 1, argv + argc));
  try {
    vexo::DoneStartupLogger();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  return result;
}
