// Opens a browser on the profile given and dies without shutting it down,
// as a crashed agent would. Prints the chromedriver pid first.
#include <signal.h>

#include <cstdio>

#include "browser/browser_manager.h"
#include "common/config.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  quenlo::config::init_config();
  quenlo::browser::BrowserManager manager;
  quenlo::browser::InitOptions o;
  o.headless = true;
  auto& d = manager.initialize("test", argv[1], o);
  d.get(argv[2]);
  std::printf("%d\n", manager.chromedriver_pid());
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 1;
}
