// wardend, the scanning daemon.
#include "daemon/startup.h"

int main(int argc, char** argv) { return WardendMain(argc, argv); }
