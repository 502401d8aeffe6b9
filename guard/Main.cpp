// The watchdog program.
#include <string>
#include <vector>

#include "guard/GuardDaemon.h"

// Skips argv[0], so GuardMain receives the arguments without the program name.
int main(int argc, char** argv) { return vexo::GuardMain(std::vector<std::string>(argv + 1, argv + argc)); }
