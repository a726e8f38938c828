/*
 * Prints one fixed line about the workbench window to standard output and exits with status zero.
 */
#include <cstdio>

int main() {
  std::puts("kavro: the workbench window is not built yet");
  return 0;
}
