// kavro-storage-facts: answers the system's fixed storage queries from the drive table.
// Called as: kavro-storage-facts [options...] -Command <script>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/drive_table.hpp"
#include "platform/storage_query.hpp"

int main(int argc, char** argv) {
  const char* script = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-Command") script = argv[i + 1];
  if (!script) {
    std::cerr << "usage: kavro-storage-facts -Command <script>\n";
    return 1;
  }
  auto answer = kavro::platform::answer_storage_query(script, *kavro::platform::drive_table());
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  std::fflush(stdout);
  return answer.exit_code;
}
