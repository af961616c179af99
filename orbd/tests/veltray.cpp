// veltray: stands in for the tray program in tests. Counts SIGUSR2 and
// rewrites the count into the file named by its argument after each one;
// writes "0" when it is ready.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: veltray COUNTFILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const std::string path = argv[1];
  auto publish = [&](int count) {
    const std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "we");
    if (!f) return;
    fprintf(f, "%d\n", count);
    fclose(f);
    rename(temp.c_str(), path.c_str());
  };
  int count = 0;
  publish(count);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGTERM) return 0;
    publish(++count);
  }
}
