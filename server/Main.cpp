// The server program.
#include <string>
#include <vector>

#include "server/Daemon.h"

int main(int argc, char** argv) { return vexo::DaemonMain(std::vector<std::string>(argv + 1, argv + argc)); }
