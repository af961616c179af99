// korcfg: reads, adds and deletes settings of the configuration service
// from the command line.
#include <clocale>
#include <memory>

#include "config/korcfg/factory.h"

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  CActionFactory factory;
  std::unique_ptr<CAction> action(factory.CreateAction(argc, argv));
  if (!action) return factory.exitStatus();
  return action->Run();
}
