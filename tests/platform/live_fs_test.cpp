/*
 * Exercises the layer that shows the host file system through Windows paths: listings, metadata,
 * capped reads, folder and file creation, and canonical paths. Each check works on real files,
 * links, pipes and mounts built in a TempFolder. Tests create things through TempFolder's host
 * paths and query them through its win() form, so each check compares what the POSIX calls made
 * with what the Windows-style view reports. list_types collects a listing by name for the table
 * checks, and MountedFolder supplies a second file system where the process is allowed to mount
 * one.
 */
#include "platform/live_fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "support/drives_env.hpp"

using namespace kavro::platform;
using kavro::testing::TempFolder;

namespace {

// A failed listing is reported through EXPECT and yields an empty map, so the callers' count
// checks fail instead of dereferencing a missing listing.
std::map<std::string, FileType> list_types(const WinPath& dir) {
  std::map<std::string, FileType> out;
  auto listing = read_dir(dir);
  EXPECT_TRUE(listing) << (listing ? "" : listing.error().text());
  if (!listing) return out;
  for (const auto& e : *listing) out[e.name] = e.type;
  return out;
}

// A tmpfs mounted on a folder: another file system inside the tree. Unmounted at the end.
class MountedFolder {
 public:
  explicit MountedFolder(const std::string& host) : host_(host) {
    // Success is recorded so the destructor unmounts only what this object mounted; without the
    // right to mount, the call fails and the test skips.
    mounted_ = ::mount("kavro-test", host.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~MountedFolder() {
    if (mounted_) ::umount(host_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string host_;
  bool mounted_ = false;
};

}  // namespace

TEST(LiveFs, ListingReportsEntryTypesAndNameSurrogates) {
  TempFolder t;
  t.write("file.txt", "abc");
  t.mkdir("dir");
  ASSERT_EQ(::symlink(t.host("dir").c_str(), t.host("link-dir").c_str()), 0);
  ASSERT_EQ(::symlink(t.host("file.txt").c_str(), t.host("link-file").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/kavro", t.host("link-dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.host("pipe").c_str(), 0600), 0);
  // A backslash is a separator in Windows paths, so this host name has no Windows spelling and
  // must be left out of the listing.
  t.write("back\\slash", "x");  // no Windows form

  auto types = list_types(t.win());
  struct Case {
    const char* name;
    bool is_file, is_dir, is_symlink;
    std::optional<std::uint32_t> tag;
  } cases[] = {
      {"file.txt", true, false, false, std::nullopt},
      {"dir", false, true, false, std::nullopt},
      {"link-dir", false, false, true, kReparseTagSymlink},
      {"link-file", false, false, true, kReparseTagSymlink},
      {"link-dangling", false, false, true, kReparseTagSymlink},
      {"pipe", false, false, false, std::nullopt},
  };
  // Every link counts as a symlink whatever it points at, even a dangling target, and none is a
  // file or folder; the pipe is listed but is none of the three.
  for (const auto& c : cases) {
    ASSERT_TRUE(types.count(c.name)) << c.name;
    const FileType& ft = types[c.name];
    EXPECT_EQ(ft.is_file(), c.is_file) << c.name;
    EXPECT_EQ(ft.is_dir(), c.is_dir) << c.name;
    EXPECT_EQ(ft.is_symlink(), c.is_symlink) << c.name;
    EXPECT_EQ(ft.reparse_tag, c.tag) << c.name;
  }
  // The kind still records that the link leads to a folder, even though is_dir is false for it.
  EXPECT_EQ(types["link-dir"].kind, EntryKind::Directory);
  EXPECT_EQ(types.count("back\\slash"), 0u);
  EXPECT_EQ(types.count("."), 0u);
  // Equal sizes mean nothing beyond the six cases is listed, so neither "." nor ".." appears.
  EXPECT_EQ(types.size(), std::size(cases));

  auto listing = read_dir(t.win());
  ASSERT_TRUE(listing);
  // Each entry's path is the listed folder joined with the entry's name.
  for (const auto& e : *listing) EXPECT_EQ(e.path, t.win().join(WinPath(e.name)));
}

TEST(LiveFs, HostPseudoFileSystemsAreMountPoints) {
  auto types = list_types(WinPath("C:\\"));
  for (const char* name : {"proc", "sys", "dev", "run"}) {
    // Not every host has all four, so absent ones are skipped.
    if (!types.count(name)) continue;
    EXPECT_EQ(types[name].reparse_tag, kReparseTagMountPoint) << name;
    EXPECT_TRUE(types[name].is_symlink()) << name;
    EXPECT_FALSE(types[name].is_dir()) << name;
  }
  // The root reports as a plain folder, unlike the file systems mounted below it.
  auto root = symlink_metadata(WinPath("C:\\"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->type.is_dir());
  EXPECT_FALSE(root->type.is_reparse_point());
}

TEST(LiveFs, FolderWithAnotherFileSystemMountedIsAReparsePoint) {
  TempFolder t;
  t.mkdir("mnt");
  MountedFolder m(t.host("mnt"));
  if (!m.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  auto types = list_types(t.win());
  EXPECT_EQ(types["mnt"].reparse_tag, kReparseTagMountPoint);
  EXPECT_FALSE(types["mnt"].is_dir());

  WinPath mnt = t.win().join(WinPath("mnt"));
  auto own = symlink_metadata(mnt);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type.reparse_tag, kReparseTagMountPoint);
  // symlink_metadata reports the mount itself, while metadata follows it into the mounted tmpfs
  // root, which is a plain folder.
  auto followed = metadata(mnt);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->type.is_dir());
  EXPECT_FALSE(followed->type.is_reparse_point());
}

TEST(LiveFs, MetadataGivesLengthAndLastWriteAsFiletime) {
  // FILETIME counts 100-nanosecond steps from 1601, so Unix time 0 maps to that offset; 1234567 ns
  // becomes 12345 steps, and the remaining 67 ns are dropped.
  EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ull);
  EXPECT_EQ(filetime_from_unix(1577836800, 1234567), 132223104000012345ull);
  // One second before the FILETIME origin, which is 11644473600 s before Unix 0, gives 0 and not a
  // negative count.
  EXPECT_EQ(filetime_from_unix(-11644473601, 0), 0u);

  TempFolder t;
  std::string f = t.write("a.bin", "hello");
  timespec times[2] = {{1577836800, 1234567}, {1577836800, 1234567}};
  // Both the access time and the write time are pinned, so last_write has a known value.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto m = metadata(t.win().join(WinPath("a.bin")));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->type.is_file());
  EXPECT_EQ(m->len, 5u);
  EXPECT_EQ(m->last_write, 132223104000012345ull);

  // Windows paths resolve without regard to case where the host has one match.
  auto upper = metadata(t.win().join(WinPath("A.BIN")));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->len, 5u);

  auto dir = metadata(t.win());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->type.is_dir());
  EXPECT_EQ(dir->len, 0u);

  auto missing = metadata(t.win().join(WinPath("none")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, 2);
  EXPECT_FALSE(metadata(WinPath("")));  // the empty path is not the current folder
  // A missing name and an unreachable UNC host fail with different os_code values.
  auto no_host = metadata(WinPath("\\\\server\\share\\x"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().os_code, 3);
}

TEST(LiveFs, ReadFileIsCappedAndRefusesFoldersAndPipes) {
  TempFolder t;
  t.write("a.bin", std::string(100000, 'x'));
  t.write("small", "abc");
  ASSERT_EQ(::mkfifo(t.host("pipe").c_str(), 0600), 0);
  // The cap is a byte count: the 100000-byte file yields exactly 65564 bytes, and the 3-byte file
  // yields all of its bytes.
  auto capped = read_file(t.win().join(WinPath("a.bin")), 65564);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 65564u);
  auto small = read_file(t.win().join(WinPath("small")), 65564);
  ASSERT_TRUE(small);
  EXPECT_EQ(std::string(small->begin(), small->end()), "abc");
  // A folder and a pipe are refused and not read.
  EXPECT_FALSE(read_file(t.win(), 10));
  EXPECT_FALSE(read_file(t.win().join(WinPath("pipe")), 10));
}

TEST(LiveFs, CreatesFoldersAndOutputFiles) {
  TempFolder t;
  WinPath dir = t.win().join(WinPath("x\\y\\z"));
  ASSERT_TRUE(create_dir_all(dir));
  ASSERT_TRUE(create_dir_all(dir));  // existing: no error
  WinPath file = dir.join(WinPath("out.img"));
  {
    // The enclosing block closes the first OutputFile before the second create opens the same
    // path.
    auto out = OutputFile::create(file);
    ASSERT_TRUE(out);
    std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(out->write_all(bytes));
    ASSERT_TRUE(out->close());
  }
  {
    auto again = OutputFile::create(file);  // replaces the old content
    ASSERT_TRUE(again);
  }
  auto m = metadata(file);
  ASSERT_TRUE(m);
  // Length 0 shows that the second create truncated the three bytes written before.
  EXPECT_EQ(m->len, 0u);
  EXPECT_FALSE(create_dir_all(file));  // a file is in the way
}

TEST(LiveFs, CanonicalPathResolvesLinksWithVerbatimPrefix) {
  TempFolder t;
  t.mkdir("real/sub");
  ASSERT_EQ(::symlink(t.host("real").c_str(), t.host("via").c_str()), 0);
  // VIA differs in case from the host link via, so lookup matches names without regard to case,
  // follows the link to real, and folds sub\..\sub.
  auto canon = canonical_path(t.win().join(WinPath("VIA\\sub\\..\\sub")));
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->str(), "\\\\?\\" + t.win().str() + "\\real\\sub");
  EXPECT_FALSE(canonical_path(t.win().join(WinPath("missing"))));
}
