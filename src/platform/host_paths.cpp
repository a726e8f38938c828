/*
 * Translates between Windows-style paths and host paths using the drive letters' mount roots in
 * the drive table. to_host walks a Windows path's components from a base folder, matching names on
 * disk case-insensitively, and from_host picks the volume with the longest matching mount root for
 * a host path. canonical_path and is_existing_folder build on these two.
 */
#include "platform/host_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/drive_table.hpp"
#include "platform/text.hpp"

namespace kavro::platform {

namespace {

bool host_exists(const std::string& p) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as an existing entry.
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry of folder `dir` named `name`, exactly or else without regard to case.
std::string match_component(const std::string& dir, std::string_view name) {
  std::string exact = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
  if (host_exists(exact)) return exact;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable folder or no match returns the exact spelling, so a name that does not exist yet
  // maps to the path it would have; among entries differing only in case, the first the listing
  // returns wins.
  if (!d) return exact;
  std::string want = to_lower_unicode(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (to_lower_unicode(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (found.empty()) return exact;
  return dir == "/" ? "/" + found : dir + "/" + found;
}

std::string current_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) return buf;
  return "/";
}

// Splits a host path into names, resolving "." and ".." lexically.
std::vector<std::string> host_names(std::string_view p) {
  // Example: "/a/./b/../c" gives {"a", "c"}; a ".." with nothing left to drop is ignored, so
  // "/../x" gives {"x"}.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view c = p.substr(i, e - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    i = e + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> to_host(const WinPath& path) {
  // As on Windows, the empty path names nothing (not the current folder).
  if (path.empty()) return std::nullopt;
  auto prefix = path.prefix();
  std::string base;
  if (prefix) {
    auto letter = prefix->drive_letter();
    if (!letter) return std::nullopt;
    auto table = drive_table();
    const VolumeEntry* v = table->volume(*letter);
    if (!v || !v->mount_root) return std::nullopt;
    base = *v->mount_root;
  } else if (path.has_root()) {
    base = "/";
  } else {
    base = current_dir();
  }
  // The base is rebuilt from its names so repeated and trailing slashes vanish, e.g.
  // "/media//usb/" becomes "/media/usb", which the ".." clamp compares against.
  std::string root = "/";
  for (const auto& n : host_names(base)) root = root == "/" ? "/" + n : root + "/" + n;
  std::string cur = root;
  for (const auto& c : path.components()) {
    switch (c.kind) {
      case PathComponent::Normal:
        cur = match_component(cur, c.text);
        break;
      case PathComponent::ParentDir: {
        // Never above the volume's root.
        if (cur != root) {
          auto slash = cur.rfind('/');
          cur = slash == 0 ? "/" : cur.substr(0, slash);
        }
        break;
      }
      // Other component kinds leave the current path unchanged.
      default:
        break;
    }
  }
  return cur;
}

WinPath from_host(std::string_view host_path) {
  std::string abs = !host_path.empty() && host_path[0] == '/'
                        ? std::string(host_path)
                        : current_dir() + "/" + std::string(host_path);
  auto names = host_names(abs);
  auto table = drive_table();
  // C: is "/", so every path matches at least it; a longer mount root wins, the lower letter
  // among equals.
  char best_letter = 'C';
  std::size_t best_len = 0;
  for (const auto& v : table->volumes) {
    if (!v.mount_root || v.letter == 'C') continue;
    auto root = host_names(*v.mount_root);
    if (root.size() <= best_len || root.size() > names.size()) continue;
    if (!std::equal(root.begin(), root.end(), names.begin())) continue;
    best_letter = v.letter;
    best_len = root.size();
  }
  std::string out(1, best_letter);
  out += ":\\";
  // Example: E: mounted at "/media/usb" and the host path "/media/usb/a/b" give best_len 2 and
  // "E:\a\b"; the host root itself gives "C:\".
  for (std::size_t i = best_len; i < names.size(); ++i) {
    if (i > best_len) out += '\\';
    out += names[i];
  }
  return WinPath(std::move(out));
}

std::optional<WinPath> canonical_path(const WinPath& path) {
  auto host = to_host(path);
  if (!host) return std::nullopt;
  char buf[PATH_MAX];
  // realpath resolves links and needs the path to exist; its result is mapped back to a drive path
  // and given the verbatim prefix.
  if (!::realpath(host->c_str(), buf)) return std::nullopt;
  WinPath win = from_host(buf);
  return WinPath("\\\\?\\" + win.str());
}

bool is_existing_folder(const WinPath& path) {
  auto host = to_host(path);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kavro::platform
