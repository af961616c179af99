// korcfgd: the configuration service of the product.
#include <clocale>

#include "config/commserver.h"

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  int result;
  {
    // Destroyed before main returns: the database is saved, the logger
    // drained and the pid file removed while the rest of the program
    // (the database module's own state among it) is still intact.
    CommServer server;
    result = server.Run("korcfgd", argc, argv);
  }
  // A failed command line, a check that finds no running instance and a
  // service that could not come up all end with status 1.
  return result < 0 ? 1 : result;
}
