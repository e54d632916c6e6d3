// Test helper: saves sync settings to argv[1] in an endless loop, each save
// of a different size, until it is killed.
#include <string>

#include "common/sync_prefs.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (unsigned long n = 1;; n = n * 7919 + 13) {
    const unsigned long size = n % 50000;
    quenlo::sync_prefs::save_sync_prefs(argv[1], quenlo::sync_prefs::SyncPrefs{
                                                     {"N", std::to_string(n)},
                                                     {"PAD", std::string(size, 'x')},
                                                     {"QUENLO_WORKSPACE_ID", "ws-crash"},
                                                 });
  }
}
