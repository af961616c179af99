// veltfwrap: requests a content update through the management-link daemon
// and exits with its result.
#include <clocale>

#include "config/veltfwrap/tfwrapaction.h"

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  CTFWrapAction action;
  if (!action.ParseOptions(argc, argv)) return 1;
  return action.Run();
}
