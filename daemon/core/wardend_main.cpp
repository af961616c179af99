// wardend, the scanning daemon.
#include "daemon/core/startup.h"

int main(int argc, char** argv) { return WardendMain(argc, argv); }
