#pragma once
// Mounts the NTFS fixture read-only with ntfs-3g and attaches it as drive E: with its live
// files, for tests of what only a mounted volume answers (file ids, the live tree). Needs root
// and FUSE; `available()` says why not.

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/drives_env.hpp"
#include "support/tool_output.hpp"

namespace kavro::testing {

class MountedNtfsFixture {
 public:
  MountedNtfsFixture() {
    if (::geteuid() != 0 || !std::filesystem::exists("/dev/fuse") || !have_tool("ntfs-3g")) {
      why_ = "needs root, /dev/fuse and ntfs-3g to mount the fixture";
      return;
    }
    mnt_ = env_.dir().mkdir("mnt");
    image_ = fixture("ntfs.img");
    if (!tool_output("ntfs-3g -o ro " + image_ + " " + mnt_)) {
      why_ = "ntfs-3g could not mount the fixture";
      return;
    }
    mounted_ = true;
    env_.attach(nlohmann::json{{"include_machine", false},
                               {"volumes", {{{"letter", "E"}, {"path", image_}, {"mount", mnt_}}}}}
                    .dump(2));
  }
  ~MountedNtfsFixture() {
    if (mounted_) tool_output("umount " + mnt_);
  }
  bool available() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& mount() const { return mnt_; }

 private:
  DrivesEnv env_;
  std::string mnt_, image_, why_;
  bool mounted_ = false;
};

}  // namespace kavro::testing
