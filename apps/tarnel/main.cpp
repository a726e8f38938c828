/*
 * Prints one fixed line about the NTFS folder scan to standard output and exits with status zero.
 */
#include <cstdio>

int main() {
  std::puts("tarnel: the NTFS folder scan is not built yet");
  return 0;
}
