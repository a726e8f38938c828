#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavro::platform {
namespace {

using namespace std::chrono_literals;

ChildCommand shell(const std::string& script) {
  ChildCommand c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

TEST(Process, RunsHiddenInItsFolderWithPipes) {
  auto c = shell("pwd; cat; echo err >&2; exit 3");
  c.working_dir = "/tmp";
  auto child = ChildProcess::spawn(c);
  ASSERT_TRUE(child) << child.error().text();
  auto out = read_both_to_end(child->stdout_pipe(), child->stderr_pipe());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/tmp\n");  // standard input is /dev/null: cat ends at once
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(child->wait());  // reaped already
}

TEST(Process, StartErrors) {
  ChildCommand missing;
  missing.program = "no-such-program-anywhere";
  auto r = ChildProcess::spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, 2);
  auto bad_dir = shell("true");
  bad_dir.working_dir = "/no/such/folder";
  EXPECT_FALSE(ChildProcess::spawn(bad_dir));
}

TEST(Process, FindProgramDropsExe) {
  auto sh = find_program("sh.EXE");
  ASSERT_TRUE(sh);
  EXPECT_EQ(std::filesystem::path(*sh).filename(), "sh");
  EXPECT_FALSE(find_program("no-such-program-anywhere.exe"));
  EXPECT_FALSE(find_program("./sh"));
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  // A zombie is dead: it only waits to be reaped by its parent.
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

TEST(Process, TreeKillReachesGrandchildrenThatLeftTheGroup) {
  // The grandchild starts a session of its own, so only the parent walk finds it.
  auto child = ChildProcess::spawn(
      shell("sleep 60 & setsid sleep 61 & echo $!; echo ready; wait"));
  ASSERT_TRUE(child);
  std::string got;
  std::uint8_t buf[256];
  while (got.find("ready") == std::string::npos) {
    auto n = child->stdout_pipe().read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  std::this_thread::sleep_for(100ms);  // let setsid exec its sleep
  std::vector<pid_t> grandchildren;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == static_cast<pid_t>(child->id())) grandchildren.push_back(std::stoi(e.path().filename()));
  }
  ASSERT_EQ(grandchildren.size(), 2u);
  kill_process_tree(child->id());
  EXPECT_EQ(child->wait(), kSignalExitBase + SIGKILL);
  std::this_thread::sleep_for(200ms);
  for (pid_t g : grandchildren) EXPECT_FALSE(alive(g)) << g;
  // A reaped child whose group is gone is not ours any more: nothing is sent.
  kill_process_tree(child->id());
  kill_process_tree(1);  // never one of ours
}

}  // namespace
}  // namespace kavro::platform
