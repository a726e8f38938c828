/*
 * Builds and shares the process-wide drive table that maps drive letters and disk numbers to host
 * devices, mount folders and disk images. The table comes from a JSON file named by KAVRO_DRIVES,
 * optionally merged with the machine's drives, or else from discover_machine, which walks sysfs
 * block devices, probes them with libblkid and reads mount points from mountinfo. drive_table
 * builds it lazily under a mutex and hands out shared pointers to an immutable table;
 * reload_drive_table swaps in a fresh one.
 */
#include "platform/drive_table.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/bytes.hpp"

namespace kavro::platform {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<MountRecord> read_mount_table() {
  std::vector<MountRecord> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    // The count of optional fields before the lone "-" varies, so type and source are taken after
    // that separator while the mount point is the fifth field; lines lacking them are skipped.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) continue;
    out.push_back({f[4], *(dash + 1), *(dash + 2)});
  }
  return out;
}

const VolumeEntry* DriveTable::volume(char letter) const {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  for (const auto& v : volumes)
    if (v.letter == letter) return &v;
  return nullptr;
}

const DiskEntry* DriveTable::disk(std::uint32_t number) const {
  for (const auto& d : disks)
    if (d.number == number) return &d;
  return nullptr;
}

// Checks signatures at fixed offsets in order: the OEM name at byte 3 for NTFS and exFAT, the
// FAT32 type string at byte 82, the FAT12/16 type string at byte 54. Only the text bytes are
// compared, with no terminating NUL.
std::string filesystem_from_boot_sector(const std::uint8_t* s, std::size_t len) {
  if (len < 512) return {};
  auto at = [&](std::size_t off, const char* text) {
    return std::memcmp(s + off, text, std::strlen(text)) == 0;
  };
  if (at(3, "NTFS    ")) return "NTFS";
  if (at(3, "EXFAT   ")) return "exFAT";
  if (at(82, "FAT32   ")) return "FAT32";
  if (at(54, "FAT16   ") || at(54, "FAT12   ") || at(54, "FAT     ")) return "FAT";
  return {};
}

namespace {

// Block devices report their size through BLKGETSIZE64, other files through st_size; any failure
// to open, stat or query gives 0.
std::uint64_t host_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else {
      size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::close(fd);
  return size;
}

std::vector<std::uint8_t> read_host(const std::string& path, std::uint64_t off, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
  ::close(fd);
  // A short read shrinks the buffer and a failed read empties it, so callers check the size they
  // got.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// Size of primary MBR partition `number` starting at `offset`, from the disk's first sector.
std::optional<std::uint64_t> mbr_partition_size(const std::string& disk, std::uint64_t offset) {
  auto mbr = read_host(disk, 0, 512);
  // Requires the boot signature at the sector's end, then scans the four 16-byte primary entries
  // at byte 446. An entry with a non-zero type byte whose starting LBA × 512 equals offset gives
  // its sector count × 512. For example, start 2048 and count 204800 match offset 1048576 and give
  // 104857600.
  if (mbr.size() < 512 || mbr[510] != 0x55 || mbr[511] != 0xAA) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr.data() + 446 + 16 * i;
    std::uint64_t start = static_cast<std::uint64_t>(le32(e + 8)) * 512;
    std::uint64_t count = static_cast<std::uint64_t>(le32(e + 12)) * 512;
    if (e[4] != 0 && start == offset) return count;
  }
  return std::nullopt;
}

void fill_filesystem(VolumeEntry& v) {
  // Leaves an explicit file system alone. Reading at device_offset makes a volume inside a
  // whole-disk image read its own boot sector, not the image's first sector.
  if (!v.filesystem.empty() || v.device_path.empty()) return;
  auto sector = read_host(v.device_path, v.device_offset, 512);
  v.filesystem = filesystem_from_boot_sector(sector.data(), sector.size());
}

std::string json_string(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing or null key reads as empty; a value of another type throws, and parse_drives_file
  // turns the exception into its error text.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be a text");
  return it->get<std::string>();
}

std::optional<std::uint64_t> json_u64(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned())
    throw std::runtime_error(std::string("\"") + key + "\" must be a whole number");
  return it->get<std::uint64_t>();
}

char letter_of(const std::string& text) {
  if (text.empty()) throw std::runtime_error("a volume needs a \"letter\"");
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Accepts "e", "E" and "E:" ("e:" too, since the colon check keeps the original case); anything
  // longer, such as "EF", or a first character outside A–Z throws.
  if (c < 'A' || c > 'Z' || (text.size() > 1 && text != std::string(1, text[0]) + ":"))
    throw std::runtime_error("not a drive letter: " + text);
  return c;
}

VolumeEntry system_volume() {
  VolumeEntry c;
  c.letter = 'C';
  c.mount_root = "/";
  c.drive_type = "Fixed";
  return c;
}

void merge_machine(DriveTable& t) {
  // Volumes are merged before disks so that disk renumbering below also reaches the merged
  // volumes.
  DriveTable m = discover_machine();
  for (auto& v : m.volumes) {
    if (v.letter == 'C') {
      // C: stays the host root; the machine's own facts about it fill in what is unset.
      if (auto* c = const_cast<VolumeEntry*>(t.volume('C')); c && c->device_path.empty()) {
        std::string mount = *c->mount_root;
        *c = v;
        c->mount_root = mount;
      }
      continue;
    }
    // A taken letter moves the machine volume to the lowest free letter from D; when D through Z
    // are all taken it is dropped.
    if (t.volume(v.letter)) {
      char next = 'D';
      while (next <= 'Z' && t.volume(next)) ++next;
      if (next > 'Z') continue;
      v.letter = next;
    }
    t.volumes.push_back(v);
  }
  for (auto& d : m.disks) {
    std::uint32_t old = d.number;
    // A clashing disk number moves to the lowest free number from 0, and volumes already in the
    // table with the old number and a /dev/ path follow it; e.g. file disks 0 and 1 send the
    // machine's disk 0 to 2. The machine's system disk is adopted only when none is set.
    if (t.disk(d.number)) {
      std::uint32_t next = 0;
      while (t.disk(next)) ++next;
      d.number = next;
      for (auto& v : t.volumes)
        if (v.disk_number == old && v.device_path.rfind("/dev/", 0) == 0) v.disk_number = next;
    }
    if (d.system && !t.system_disk) t.system_disk = d.number;
    t.disks.push_back(d);
  }
}

void sort_table(DriveTable& t) {
  std::sort(t.volumes.begin(), t.volumes.end(),
            [](const auto& a, const auto& b) { return a.letter < b.letter; });
  std::sort(t.disks.begin(), t.disks.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
}

}  // namespace

// Builds in a fixed order: C: first so lookups always find it and listed volumes cannot claim it;
// disks before volumes so a volume can name its disk; the top-level system_disk after the disks so
// it overrides their flags; the machine merge last so file entries keep their letters and numbers.
// Any exception, JSON syntax errors included, becomes the error text.
std::optional<DriveTable> parse_drives_file(const std::string& text, std::string& error) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("the drives file must hold a JSON object");
    DriveTable t;
    t.volumes.push_back(system_volume());
    bool include_machine = false;
    if (auto it = j.find("include_machine"); it != j.end()) {
      if (!it->is_boolean()) throw std::runtime_error("\"include_machine\" must be true or false");
      include_machine = it->get<bool>();
    }
    if (auto it = j.find("disks"); it != j.end()) {
      if (!it->is_array()) throw std::runtime_error("\"disks\" must be a list");
      for (const auto& d : *it) {
        DiskEntry e;
        auto number = json_u64(d, "number");
        if (!number) throw std::runtime_error("a disk needs a \"number\"");
        e.number = static_cast<std::uint32_t>(*number);
        e.path = json_string(d, "path");
        if (e.path.empty()) throw std::runtime_error("a disk needs a \"path\"");
        if (auto s = d.find("system"); s != d.end() && s->is_boolean()) e.system = s->get<bool>();
        e.bus = json_string(d, "bus");
        e.model = json_string(d, "model");
        e.size = json_u64(d, "size").value_or(host_size(e.path));
        if (t.disk(e.number)) throw std::runtime_error("disk number listed twice");
        if (e.system) t.system_disk = e.number;
        t.disks.push_back(std::move(e));
      }
    }
    if (auto sd = json_u64(j, "system_disk")) t.system_disk = static_cast<std::uint32_t>(*sd);
    if (auto it = j.find("volumes"); it != j.end()) {
      if (!it->is_array()) throw std::runtime_error("\"volumes\" must be a list");
      for (const auto& vj : *it) {
        VolumeEntry v;
        v.letter = letter_of(json_string(vj, "letter"));
        if (v.letter == 'C') throw std::runtime_error("drive C: is the system drive");
        if (t.volume(v.letter)) throw std::runtime_error("drive letter listed twice");
        v.device_path = json_string(vj, "path");
        // A volume on a listed disk reads through a window of that disk's image, with offset both
        // its extent start and its position in the file. Its size is the explicit one, else the
        // MBR partition at that offset, else the rest of the disk: a 10 MiB disk and offset 1 MiB
        // give 9 MiB, an offset at or past the end gives 0.
        if (auto disk = json_u64(vj, "disk")) {
          const DiskEntry* d = t.disk(static_cast<std::uint32_t>(*disk));
          if (!d) throw std::runtime_error("a volume names an unlisted disk");
          v.disk_number = d->number;
          v.device_path = d->path;
          v.offset = json_u64(vj, "offset").value_or(0);
          v.device_offset = v.offset;
          v.windowed = true;
          if (auto p = json_u64(vj, "partition")) v.partition_number = static_cast<std::uint32_t>(*p);
          v.bus_type = d->bus;
          auto size = json_u64(vj, "size");
          if (!size) size = mbr_partition_size(d->path, v.offset);
          std::uint64_t disk_size = d->size;
          v.size = size.value_or(disk_size > v.offset ? disk_size - v.offset : 0);
        } else {
          if (v.device_path.empty()) throw std::runtime_error("a volume needs a \"path\" or a \"disk\"");
          v.size = json_u64(vj, "size").value_or(host_size(v.device_path));
        }
        std::string mount = json_string(vj, "mount");
        if (!mount.empty()) v.mount_root = mount;
        std::string dt = json_string(vj, "drive_type");
        if (!dt.empty()) v.drive_type = dt;
        std::string bus = json_string(vj, "bus");
        if (!bus.empty()) v.bus_type = bus;
        v.label = json_string(vj, "label");
        v.filesystem = json_string(vj, "filesystem");
        fill_filesystem(v);
        t.volumes.push_back(std::move(v));
      }
    }
    if (include_machine) merge_machine(t);
    sort_table(t);
    return t;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

namespace {

std::string read_sys(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Names starting loop, ram, zram, dm-, sr or md are refused before the disk prefixes are checked;
// partitions such as "sda1" also match those prefixes, so the caller excludes them by their
// partition attribute.
bool is_whole_disk_name(const std::string& n) {
  auto starts = [&](const char* p) { return n.rfind(p, 0) == 0; };
  if (starts("loop") || starts("ram") || starts("zram") || starts("dm-") || starts("sr") ||
      starts("md"))
    return false;
  return starts("sd") || starts("vd") || starts("xvd") || starts("hd") || starts("nvme") ||
         starts("mmcblk");
}

// Mount points of block devices (device -> first mount point).
std::map<std::string, std::string> block_mounts(std::string& root_source) {
  std::map<std::string, std::string> out;
  // Keeps the first mount point seen for each /dev/ source; root_source ends as the source of the
  // last record mounted at "/".
  for (const auto& m : read_mount_table()) {
    if (m.mount_point == "/") root_source = m.source;
    if (m.source.rfind("/dev/", 0) == 0 && !out.count(m.source)) out[m.source] = m.mount_point;
  }
  return out;
}

// Runs a libblkid superblock probe and maps its type to the names the drive calls use: ntfs and
// exfat become NTFS and exFAT, vfat becomes FAT32 or FAT by its VERSION value, other types stay as
// libblkid names them. A device that cannot be opened or probed leaves the entry unchanged.
void probe(VolumeEntry& v) {
  blkid_probe pr = blkid_new_probe_from_filename(v.device_path.c_str());
  if (!pr) return;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
  if (blkid_do_safeprobe(pr) == 0) {
    const char* val = nullptr;
    std::size_t len = 0;
    if (blkid_probe_lookup_value(pr, "TYPE", &val, &len) == 0 && val) {
      std::string type = val;
      if (type == "ntfs") v.filesystem = "NTFS";
      else if (type == "exfat") v.filesystem = "exFAT";
      else if (type == "vfat") {
        const char* ver = nullptr;
        blkid_probe_lookup_value(pr, "VERSION", &ver, &len);
        v.filesystem = (ver && std::string(ver) == "FAT32") ? "FAT32" : "FAT";
      } else v.filesystem = type;
    }
    if (blkid_probe_lookup_value(pr, "LABEL", &val, &len) == 0 && val) v.label = val;
  }
  blkid_free_probe(pr);
}

}  // namespace

// Two passes over the sysfs block names, sorted so numbers and letters follow name order: the
// first numbers whole disks 0, 1, … and the second turns each whole disk or partition carrying a
// recognised file system into a volume on its parent disk.
DriveTable discover_machine() {
  DriveTable t;
  t.volumes.push_back(system_volume());
  std::string root_source;
  auto mounts = block_mounts(root_source);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::map<std::string, std::uint32_t> disk_numbers;
  for (const auto& n : names) {
    if (fs::exists("/sys/class/block/" + n + "/partition") || !is_whole_disk_name(n)) continue;
    DiskEntry d;
    d.number = static_cast<std::uint32_t>(t.disks.size());
    d.path = "/dev/" + n;
    // sysfs sizes and starts count 512-byte units, so e.g. a start of 2048 gives offset 1048576.
    d.size = std::strtoull(read_sys("/sys/class/block/" + n + "/size").c_str(), nullptr, 10) * 512;
    d.model = read_sys("/sys/class/block/" + n + "/device/model");
    d.bus = n.rfind("nvme", 0) == 0 ? "NVMe" : (n.rfind("vd", 0) == 0 ? "Virtual" : "SATA");
    if (read_sys("/sys/class/block/" + n + "/removable") == "1") d.bus = "USB";
    disk_numbers[n] = d.number;
    t.disks.push_back(d);
  }
  char next = 'D';
  for (const auto& n : names) {
    bool is_part = fs::exists("/sys/class/block/" + n + "/partition");
    std::string disk_name;
    if (is_part) {
      // A partition's sysfs entry resolves to a folder inside its disk's folder, so the parent
      // folder's name is the disk, e.g. sda for sda1.
      fs::path real = fs::canonical("/sys/class/block/" + n, ec);
      if (ec) continue;
      disk_name = real.parent_path().filename();
    } else {
      disk_name = n;
    }
    auto dn = disk_numbers.find(disk_name);
    if (dn == disk_numbers.end()) continue;
    VolumeEntry v;
    v.device_path = "/dev/" + n;
    probe(v);
    if (v.filesystem.empty()) continue;
    v.disk_number = dn->second;
    if (is_part) {
      v.partition_number = static_cast<std::uint32_t>(
          std::strtoul(read_sys("/sys/class/block/" + n + "/partition").c_str(), nullptr, 10));
      v.offset = std::strtoull(read_sys("/sys/class/block/" + n + "/start").c_str(), nullptr, 10) * 512;
    }
    v.size = std::strtoull(read_sys("/sys/class/block/" + n + "/size").c_str(), nullptr, 10) * 512;
    v.bus_type = t.disks[dn->second].bus;
    v.drive_type = v.bus_type == "USB" ? "Removable" : "Fixed";
    if (auto m = mounts.find(v.device_path); m != mounts.end()) v.mount_root = m->second;
    // The device mounted at "/" fills in C: instead of taking a letter, and its disk becomes the
    // system disk.
    if (v.device_path == root_source) {
      t.volumes[0].device_path = v.device_path;
      t.volumes[0].disk_number = v.disk_number;
      t.volumes[0].partition_number = v.partition_number;
      t.volumes[0].offset = v.offset;
      t.volumes[0].size = v.size;
      t.volumes[0].filesystem = v.filesystem;
      t.volumes[0].label = v.label;
      t.volumes[0].bus_type = v.bus_type;
      t.disks[dn->second].system = true;
      t.system_disk = dn->second;
      continue;
    }
    if (next > 'Z') continue;
    v.letter = next++;
    t.volumes.push_back(v);
  }
  return t;
}

namespace {

std::mutex g_table_mutex;
std::shared_ptr<const DriveTable> g_table;

// A non-empty KAVRO_DRIVES names the drives file; when it cannot be read or parsed, the reason
// goes to stderr and the machine's drives are used. parse_drives_file sorts its own result, so
// only the discovered table is sorted here.
std::shared_ptr<const DriveTable> build_table() {
  const char* file = std::getenv("KAVRO_DRIVES");
  if (file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::string error;
    if (!in) {
      error = "cannot read it";
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      if (auto t = parse_drives_file(ss.str(), error))
        return std::make_shared<const DriveTable>(std::move(*t));
    }
    // Shown once: the table then holds the machine's own drives.
    std::cerr << "KAVRO_DRIVES file " << file << " ignored: " << error << "\n";
  }
  DriveTable t = discover_machine();
  sort_table(t);
  return std::make_shared<const DriveTable>(std::move(t));
}

}  // namespace

std::shared_ptr<const DriveTable> drive_table() {
  // Built on first use under the lock; callers keep their shared pointer, so a later reload does
  // not pull a table from under them.
  std::lock_guard lock(g_table_mutex);
  if (!g_table) g_table = build_table();
  return g_table;
}

void reload_drive_table() {
  // Built before taking the lock so slow discovery does not block drive_table callers; the lock
  // covers only the swap.
  auto t = build_table();
  std::lock_guard lock(g_table_mutex);
  g_table = std::move(t);
}

}  // namespace kavro::platform
