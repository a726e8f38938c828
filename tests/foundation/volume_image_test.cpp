/*
 * Tests read-only volume imaging: how a copy is split into chunks, copying from a byte source into
 * a new file with progress reports, early failures, and imaging a lettered volume from the drive
 * table. RecordingSource wraps a MemorySource, logs every read, and reports a size it may not
 * really hold. This lets tests check that reads are contiguous with the expected lengths, and that
 * a source ending early fails. The fixture test watches the device file with inotify to show it is
 * opened only for reading, then compares the copy with cmp.
 */
#include "foundation/volume_image.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/device_io.hpp"
#include "platform/drive_table.hpp"
#include "platform/live_fs.hpp"
#include "support/drives_env.hpp"

using namespace kavro::foundation;
using kavro::platform::ByteSource;
using kavro::platform::IoResult;
using kavro::platform::MemorySource;
using kavro::testing::TempFolder;

namespace {

// One progress call: the fraction passed and the message text.
struct Sent {
  double progress;
  std::string message;
};

// A source that records every read and may claim more bytes than it has.
class RecordingSource : public ByteSource {
 public:
  // claimed is what size() reports, independent of how many bytes data really has.
  RecordingSource(std::vector<std::uint8_t> data, std::uint64_t claimed)
      : inner_(std::move(data)), claimed_(claimed) {}
  // Logs offset and length before delegating, so a read past the data still shows up in reads.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    reads.emplace_back(offset, buf.size());
    return inner_.read_at(offset, buf);
  }
  IoResult<std::uint64_t> size() override { return claimed_; }
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

 private:
  MemorySource inner_;
  std::uint64_t claimed_;
};

// Byte i is i*7 + i/4096, truncated to 8 bits. The block term makes misplaced blocks differ: byte
// 4096 is 1, whereas 4096*7 alone would give 0.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return v;
}

std::vector<std::uint8_t> slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// A chunk is the remainder capped at 1 MiB and rounded down to whole 512-byte sectors, unless
// under 512 bytes are left. So 1049000 gives 1048576, 1000 gives 512 and then 488, and 511 stays
// 511.
TEST(VolumeImage, ChunksAreWholeSectorsUpToOneMiB) {
  struct Case {
    std::uint64_t remaining, chunk;
  } cases[] = {
      {3146752, 1048576}, {1048576, 1048576}, {1049000, 1048576}, {1024, 1024},
      {1000, 512},        {488, 488},         {511, 511},         {512, 512},
      {1, 1},             {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_image_chunk_len(c.remaining), c.chunk) << c.remaining;
}

// Progress runs from 0.2 to 0.6. There is one start message, then one per chunk at 0.2 + 0.4 *
// copied / size, then a final message. Chunk messages show whole MiB copied out of whole MiB
// total, both rounded down. With 1048576 + 700 bytes, every step reads 1/1, and 1000 bytes reads
// 0/0.
TEST(VolumeImage, CopiesInChunksWithMegabyteProgress) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
    std::vector<std::string> steps;
  } cases[] = {
      {3145728 + 1024,
       {1048576, 1048576, 1048576, 1024},
       {"只读镜像 1/3 MB（不写入原盘）", "只读镜像 2/3 MB（不写入原盘）",
        "只读镜像 3/3 MB（不写入原盘）", "只读镜像 3/3 MB（不写入原盘）"}},
      {3145728 + 512,
       {1048576, 1048576, 1048576, 512},
       {"只读镜像 1/3 MB（不写入原盘）", "只读镜像 2/3 MB（不写入原盘）",
        "只读镜像 3/3 MB（不写入原盘）", "只读镜像 3/3 MB（不写入原盘）"}},
      {1048576 + 700,
       {1048576, 512, 188},
       {"只读镜像 1/1 MB（不写入原盘）", "只读镜像 1/1 MB（不写入原盘）",
        "只读镜像 1/1 MB（不写入原盘）"}},
      {1000, {512, 488}, {"只读镜像 0/0 MB（不写入原盘）", "只读镜像 0/0 MB（不写入原盘）"}},
  };
  for (const auto& c : cases) {
    TempFolder t;
    auto data = pattern(c.size);
    RecordingSource src(data, c.size);
    std::vector<Sent> sent;
    VolumeImageProgress progress{[&](double p, std::string_view m) {
                                   sent.push_back({p, std::string(m)});
                                 },
                                 0.2, 0.6};
    kavro::platform::WinPath dest = t.win().join(kavro::platform::WinPath("img\\vol.img"));
    auto size = copy_volume_image(src, dest, progress);
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, c.size);
    EXPECT_EQ(slurp(t.host("img/vol.img")), data);

    std::vector<std::size_t> chunks;
    std::uint64_t expect_at = 0;
    // Each read must start where the previous one ended, from offset 0, so the chunks tile the
    // source with no gaps or overlap.
    for (auto [offset, len] : src.reads) {
      EXPECT_EQ(offset, expect_at);
      expect_at += len;
      chunks.push_back(len);
    }
    EXPECT_EQ(chunks, c.chunks);

    // Two more than the chunk count: the start message and the final one.
    ASSERT_EQ(sent.size(), c.steps.size() + 2);
    EXPECT_EQ(sent.front().message, "正在创建只读卷镜像…");
    EXPECT_EQ(sent.front().progress, 0.2);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      offset += c.chunks[i];
      EXPECT_EQ(sent[i + 1].message, c.steps[i]);
      EXPECT_DOUBLE_EQ(sent[i + 1].progress,
                       0.2 + 0.4 * static_cast<double>(offset) / static_cast<double>(c.size));
    }
    EXPECT_EQ(sent.back().message, "卷镜像完成");
    EXPECT_EQ(sent.back().progress, 0.6);
  }
}

// The zero size is found before anything is created, so not even the destination's parent folder
// "new" exists.
TEST(VolumeImage, ZeroSizeFailsBeforeTheDestinationIsMade) {
  TempFolder t;
  RecordingSource src({}, 0);
  auto r = copy_volume_image(src, t.win().join(kavro::platform::WinPath("new\\v.img")), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "volume size is zero");
  EXPECT_FALSE(std::filesystem::exists(t.host("new")));
}

// The source claims 3 MiB but holds 1 MiB + 100 bytes. The first full chunk is written; the second
// read comes up short and fails with UnexpectedEof. Its 100 bytes are not written, and the partial
// file is kept.
TEST(VolumeImage, ShortSourceFailsAndLeavesThePartialImage) {
  TempFolder t;
  RecordingSource src(pattern(1048576 + 100), 3 * 1048576);
  auto r = copy_volume_image(src, t.win().join(kavro::platform::WinPath("v.img")), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kavro::platform::IoKind::UnexpectedEof);
  EXPECT_EQ(std::filesystem::file_size(t.host("v.img")), 1048576u);
}

// An unattached letter fails before the destination file is created.
TEST(VolumeImage, UnknownLetterFailsToOpen) {
  TempFolder t;
  auto r = create_volume_image('Q', t.win().join(kavro::platform::WinPath("q.img")), {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(t.host("q.img")));
}

// The attached fixture volumes: a volume that is its own image (E:) and one that is a
// partition inside a disk image (H:). The copy must equal the volume's bytes, and the source
// file must never be opened for writing.
TEST(VolumeImage, FixtureVolumesCopyByteForByteWithoutWriting) {
  auto table = kavro::platform::drive_table();
  // The lowercase 'e' checks that create_volume_image accepts either case. The table lookup is
  // made with the uppercase letter.
  for (char letter : {'e', 'H'}) {
    const auto* vol = table->volume(static_cast<char>(std::toupper(letter)));
    if (!vol || vol->device_path.empty() || !std::filesystem::exists(vol->device_path))
      GTEST_SKIP() << "fixture drive " << letter << ": is not attached";
    TempFolder t;
    // Non-blocking, so the drain loop below ends with a failed read once no events remain, instead
    // of waiting.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, vol->device_path.c_str(),
                                  IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
              0);
    std::vector<std::string> messages;
    VolumeImageProgress progress{
        [&](double, std::string_view m) { messages.emplace_back(m); }, 0.1, 0.5};
    auto size = create_volume_image(letter, t.win().join(kavro::platform::WinPath("copy.img")),
                                    progress);
    ASSERT_TRUE(size) << size.error().text();
    // The expected size is the table's size when it is nonzero, else the device file's length.
    EXPECT_EQ(*size, vol->size ? vol->size : std::filesystem::file_size(vol->device_path));
    // A volume handle's own metadata reports no length: the size must come from the device.
    auto handle = kavro::platform::open_volume(vol->letter);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->metadata_len(), 0u);

    // Each event is a fixed header followed by len name bytes. Masks are ORed so that any write
    // anywhere in the run is caught.
    std::uint32_t seen = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        seen |= ev->mask;
        p += sizeof(inotify_event) + ev->len;
      }
    ::close(in);
    EXPECT_TRUE(seen & IN_OPEN);
    EXPECT_TRUE(seen & IN_CLOSE_NOWRITE);
    EXPECT_FALSE(seen & (IN_MODIFY | IN_CLOSE_WRITE)) << "source opened for writing";

    // -n limits the comparison to the image size, and -i 0:offset skips device_offset bytes of the
    // device file only. This lets H:, a partition inside a disk image, be compared from its own
    // start. Exit status 0 means equal.
    std::string cmd = "cmp -s -n " + std::to_string(*size) + " -i 0:" +
                      std::to_string(vol->device_offset) + " '" + t.host("copy.img") + "' '" +
                      vol->device_path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(std::filesystem::file_size(t.host("copy.img")), *size);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "正在创建只读卷镜像…");
    // Whole MiB rounded down. The last chunk's message, just before the final one, reads n/n for
    // that count.
    std::uint64_t mb = *size / 1048576;
    EXPECT_EQ(messages[messages.size() - 2],
              "只读镜像 " + std::to_string(mb) + "/" + std::to_string(mb) + " MB（不写入原盘）");
    EXPECT_EQ(messages.back(), "卷镜像完成");
  }
}
