// Decoders of exFAT directory entry sets: whole sets, deleted sets whose count or length is
// damaged, and the residues partial overwriting leaves (a stream entry with or without its
// names, a run of name entries, a lone name entry next to a stream entry).

#include <algorithm>

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "platform/bytes.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

using platform::le16;
using platform::le32;
using platform::le64;

namespace {

// Recovers deleted exFAT directory entries from raw 32-byte directory slots. Entry types are
// compared with bit 7 masked off, and a clear kEntryInUse bit marks an entry as deleted.
// parse_exfat_entry_set decodes a whole set from its file entry, while parse_entry_set and
// decode_entry_set rebuild a set from a single entry by looking at neighbouring slots;
// entry_set_at also reports how many bytes the recognised set covers. collect_entry_sets,
// parse_exfat_directory and scan_entry_sets walk a buffer with these functions and keep or push
// only sets for which any_deleted holds.
constexpr std::size_t kEntry = 32;

std::uint8_t masked_type(Bytes buf, std::size_t pos) { return buf[pos] & 0x7F; }
bool in_use(Bytes buf, std::size_t pos) { return (buf[pos] & kEntryInUse) != 0; }

struct Stream {
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
  bool no_fat_chain = false;
};

// A stream entry counts when it names a cluster or a length.
std::optional<Stream> valid_stream(Bytes buf, std::size_t pos) {
  // Offsets 20 and 24, and bit 1 of byte 1, are the exFAT stream extension's first cluster, data
  // length and NoFatChain flag. No bounds check is made here: every caller first ensures there are
  // 32 bytes at pos.
  const std::uint8_t* e = buf.data() + pos;
  Stream s{le32(e + 20), le64(e + 24), (e[1] & 0x02) != 0};
  if (s.first_cluster > 1 || s.data_length != 0) return s;
  return std::nullopt;
}

bool is_stream_at(Bytes buf, std::size_t pos) {
  return pos + kEntry <= buf.size() && masked_type(buf, pos) == kEntryStream;
}

std::string deleted_placeholder(std::uint32_t cluster) {
  // Example: cluster 1234 gives Deleted_00001234, and a name with no stream gets Deleted_00000000.
  return fmt::format("Deleted_{:08}", cluster);
}

NameEntry decode_at(Bytes buf, std::size_t pos) {
  return decode_name_entry(buf.subspan(pos, kEntry));
}

struct NameRun {
  std::string text;
  bool deleted = false;
  std::size_t end = 0;  // offset just past the run
};

// Consecutive name entries from `pos`; the run is marked deleted when one of them is not in
// use or starts with U+00E5.
NameRun read_name_run(Bytes buf, std::size_t pos) {
  NameRun run;
  std::size_t p = pos;
  // Stops at the first slot that is not a name entry, or at the buffer end. With no name entries
  // at all, end equals pos and text stays empty.
  while (p + kEntry <= buf.size() && masked_type(buf, p) == kEntryName) {
    NameEntry n = decode_at(buf, p);
    run.deleted = run.deleted || n.deleted || le16(buf.data() + p + 2) == 0x00E5;
    run.text += n.text;
    p += kEntry;
  }
  run.end = p;
  return run;
}

ExfatEntrySet residue_set(std::string name, const Stream& s) {
  ExfatEntrySet set;
  set.name = std::move(name);
  set.data_length = s.data_length;
  set.first_cluster = s.first_cluster;
  set.no_fat_chain = s.no_fat_chain;
  set.deleted = true;
  set.deleted_name = true;
  return set;
}

// The residue that follows leading zero blocks: a stream entry at the first non-zero block
// `block` or at the one after it. `consumed` counts from that block.
std::optional<ExfatEntrySpan> residue_after_zeros(Bytes buf, std::size_t block) {
  // Needs 64 bytes from block: the stream slot and the one slot that may follow it.
  if (block > buf.size() || buf.size() - block < 64) return std::nullopt;
  if (masked_type(buf, block) == kEntryStream) {
    auto r = parse_stream_residue(buf, block);
    // A stream right at block still counts at least the stream and one more slot.
    if (r) r->consumed = std::max<std::size_t>(r->consumed, 64);
    return r;
  }
  if (masked_type(buf, block + kEntry) == kEntryStream) {
    auto r = parse_stream_residue(buf, block + kEntry);
    // Example: a stream at block+32 followed by two name entries gives 96 from
    // parse_stream_residue, plus 32, for 128 bytes counted from block.
    if (r) r->consumed += kEntry;
    return r;
  }
  return std::nullopt;
}

bool whole_set_fits(Bytes buf, std::size_t pos) {
  // Byte 1 of a file entry is its secondary count. Counts from 1 to 18 are accepted, and a count
  // of 2, for example, needs 96 bytes from pos.
  const std::size_t n = buf[pos + 1];
  return n >= 1 && n <= 18 && (n + 1) * kEntry <= buf.size() - pos;
}

}  // namespace

NameEntry decode_name_entry(Bytes entry) {
  NameEntry out;
  if (entry.size() < kEntry) return out;
  const std::uint8_t type = entry[0] & 0x7F;
  // Bit 7 clear on a file, stream or name entry marks it deleted; any other entry counts as
  // deleted only when its first name character is 0x00E5.
  if ((entry[0] & kEntryInUse) == 0 &&
      (type == kEntryFile || type == kEntryStream || type == kEntryName))
    out.deleted = true;
  else
    out.deleted = entry[2] == 0xE5 && entry[3] == 0x00;
  std::u16string units;
  for (std::size_t i = 0; i < 15; ++i) {
    const char16_t u = static_cast<char16_t>(le16(entry.data() + 2 + 2 * i));
    if (u == 0) break;
    units.push_back(u);
  }
  std::size_t lead = 0;
  while (lead < units.size() && (units[lead] == 0x0005 || units[lead] == 0x00E5)) ++lead;
  out.text = platform::utf16_to_utf8_lossy(std::u16string_view(units).substr(lead));
  return out;
}

std::optional<ExfatEntrySet> parse_exfat_entry_set(Bytes set) {
  if (set.size() < kEntry || masked_type(set, 0) != kEntryFile) return std::nullopt;
  if (!whole_set_fits(set, 0)) {
    // When the count does not fit, only a deleted file entry is still decoded, from its
    // neighbouring slots; an in-use one is rejected.
    if (!in_use(set, 0)) return decode_entry_set(set, 0);
    return std::nullopt;
  }
  const std::size_t n = set[1];
  ExfatEntrySet out;
  // Secondaries are read in order: a later valid stream overrides an earlier one, and name texts
  // are joined.
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t p = i * kEntry;
    const std::uint8_t type = masked_type(set, p);
    if (type == kEntryStream) {
      if (auto s = valid_stream(set, p)) {
        out.data_length = s->data_length;
        out.first_cluster = s->first_cluster;
        out.no_fat_chain = s->no_fat_chain;
      }
    } else if (type == kEntryName) {
      NameEntry name = decode_at(set, p);
      out.deleted_name = out.deleted_name || name.deleted;
      out.name += name.text;
    }
  }
  out.deleted = !in_use(set, 0);
  out.deleted_name = out.deleted_name || out.deleted;
  // Bit 4 of the attribute byte at offset 4 is the exFAT directory attribute.
  out.is_directory = (set[4] & 0x10) != 0;
  return out;
}

std::optional<ExfatEntrySet> parse_entry_set(Bytes buf, std::size_t pos) {
  if (pos > buf.size() || buf.size() - pos < kEntry) return std::nullopt;
  switch (masked_type(buf, pos)) {
    case kEntryFile: {
      if (in_use(buf, pos)) return std::nullopt;
      if (whole_set_fits(buf, pos)) {
        auto set = parse_exfat_entry_set(buf.subspan(pos));
        if (set && set->deleted_name) return set;
      }
      // When the whole set cannot be parsed, the set is rebuilt from the name and stream entries
      // within 512 bytes on either side.
      return decode_entry_set(buf, pos);
    }
    case kEntryStream: {
      auto s = valid_stream(buf, pos);
      if (!s) return std::nullopt;
      // Looks 512 bytes (16 slots) before and after the stream, and joins the text of every name
      // entry in that window in buffer order.
      const std::size_t lo = pos >= 512 ? pos - 512 : 0;
      const std::size_t hi = std::min(buf.size(), pos + 512);
      std::string name;
      bool name_deleted = false;
      for (std::size_t p = lo; p + kEntry <= hi; p += kEntry) {
        if (masked_type(buf, p) != kEntryName) continue;
        NameEntry n = decode_at(buf, p);
        name += n.text;
        name_deleted = name_deleted || n.deleted;
      }
      // A stream with no cluster and no nearby name gives nothing; one with a cluster but no name
      // gets a placeholder name.
      if (s->first_cluster < 2 && name.empty()) return std::nullopt;
      if (name.empty()) name = deleted_placeholder(s->first_cluster);
      ExfatEntrySet set = residue_set(std::move(name), *s);
      set.deleted = !in_use(buf, pos);
      set.deleted_name = set.deleted || name_deleted;
      return set;
    }
    case kEntryName: {
      NameEntry n = decode_at(buf, pos);
      if (!n.deleted && n.text.empty()) return std::nullopt;
      std::optional<std::size_t> stream_pos;
      // The stream slot directly before the name is preferred over the one directly after it.
      if (pos >= kEntry && is_stream_at(buf, pos - kEntry))
        stream_pos = pos - kEntry;
      else if (is_stream_at(buf, pos + kEntry))
        stream_pos = pos + kEntry;
      Stream s;
      if (stream_pos)
        if (auto v = valid_stream(buf, *stream_pos)) s = *v;
      // A live name with no usable stream is dropped, while a deleted one is kept even with first
      // cluster 0.
      if (s.first_cluster <= 1 && !n.deleted) return std::nullopt;
      std::string name = n.text.empty() ? deleted_placeholder(s.first_cluster) : n.text;
      ExfatEntrySet set = residue_set(std::move(name), s);
      set.deleted = n.deleted;
      return set;
    }
    default:
      return std::nullopt;
  }
}

std::optional<ExfatEntrySpan> parse_stream_residue(Bytes buf, std::size_t pos) {
  if (pos > buf.size() || buf.size() - pos < 64 || masked_type(buf, pos) != kEntryStream)
    return std::nullopt;
  auto s = valid_stream(buf, pos);
  if (!s) return std::nullopt;
  // Example: a stream followed by three name entries spans 128 bytes; the 64-byte floor applies
  // when the run is a single name entry.
  NameRun run = read_name_run(buf, pos + kEntry);
  if (!run.deleted && run.text.empty()) return std::nullopt;
  return ExfatEntrySpan{std::max<std::size_t>(64, run.end - pos),
                        residue_set(std::move(run.text), *s)};
}

std::optional<ExfatEntrySpan> scan_stream_residues(Bytes buf) {
  if (buf.size() < 64) return std::nullopt;
  std::size_t i = 0;
  // Skips whole zero slots; a slot with any non-zero byte stops the skip. An all-zero buffer
  // leaves too little for residue_after_zeros, which then gives nothing.
  while (i + kEntry <= buf.size() && all_zero_bytes(buf.subspan(i, kEntry)))
    i += kEntry;
  return residue_after_zeros(buf, i);
}

namespace {

// parse_entry_set_at with the zero-led case answered from a known first non-zero byte, so a
// caller stepping through a long zero area does not rescan it at every position.
std::optional<ExfatEntrySpan> entry_set_at(Bytes buf, std::size_t pos,
                                           std::optional<std::size_t> first_nonzero) {
  if (pos > buf.size() || buf.size() - pos < kEntry) return std::nullopt;
  if (buf[pos] == 0x00) {
    if (!first_nonzero) return scan_stream_residues(buf.subspan(pos));
    if (buf.size() - pos < 64) return std::nullopt;
    const std::size_t zero_blocks =
        std::min((*first_nonzero - pos) / kEntry, (buf.size() - pos) / kEntry);
    auto r = residue_after_zeros(buf, pos + zero_blocks * kEntry);
    return r;
  }
  switch (masked_type(buf, pos)) {
    case kEntryFile:
      if (whole_set_fits(buf, pos)) {
        auto set = parse_exfat_entry_set(buf.subspan(pos));
        if (!set) return std::nullopt;
        // A whole set spans its file entry plus its secondaries, for example 96 bytes for a count
        // of 2.
        return ExfatEntrySpan{(std::size_t{buf[pos + 1]} + 1) * kEntry, std::move(*set)};
      }
      if (in_use(buf, pos)) return std::nullopt;
      // A set rebuilt from neighbours consumes one slot only, so the slots after it are still
      // examined.
      if (auto set = decode_entry_set(buf, pos)) return ExfatEntrySpan{kEntry, std::move(*set)};
      return std::nullopt;
    case kEntryStream:
      return parse_stream_residue(buf, pos);
    case kEntryName: {
      if (buf.size() - pos < 64) return std::nullopt;
      NameRun run = read_name_run(buf, pos);
      // A name run counts only when a valid stream follows it directly; two names at pos, for
      // example, span 96 bytes together with that stream.
      if (!is_stream_at(buf, run.end)) return std::nullopt;
      auto s = valid_stream(buf, run.end);
      if (!s) return std::nullopt;
      if (!run.deleted && run.text.empty()) return std::nullopt;
      const std::size_t consumed = std::max<std::size_t>(64, run.end + kEntry - pos);
      return ExfatEntrySpan{consumed, residue_set(std::move(run.text), *s)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ExfatEntrySpan> parse_entry_set_at(Bytes buf, std::size_t pos) {
  return entry_set_at(buf, pos, std::nullopt);
}

std::optional<ExfatEntrySet> decode_entry_set(Bytes buf, std::size_t pos) {
  // The unmasked byte must equal kEntryFile, so here the in-use bit takes part in the test.
  if (pos > buf.size() || buf.size() - pos < kEntry || buf[pos] != kEntryFile) return std::nullopt;
  const std::size_t lo = pos >= 512 ? pos - 512 : 0;
  const std::size_t hi = std::min(buf.size(), pos + 512);
  std::string name;
  std::optional<Stream> stream;
  for (std::size_t p = lo; p + kEntry <= hi; p += kEntry) {
    const std::uint8_t type = masked_type(buf, p);
    if (type == kEntryName) {
      name += decode_at(buf, p).text;
    } else if (type == kEntryStream) {
      // Each stream entry in the window replaces the previous result. The last one therefore
      // decides, and an invalid last stream clears an earlier valid one.
      stream = valid_stream(buf, p);
    }
  }
  Stream s = stream.value_or(Stream{});
  if (s.first_cluster < 2 && name.empty()) return std::nullopt;
  if (name.empty()) name = deleted_placeholder(s.first_cluster);
  ExfatEntrySet set = residue_set(std::move(name), s);
  set.is_directory = (buf[pos + 4] & 0x10) != 0;
  return set;
}

std::vector<ExfatEntrySet> collect_entry_sets(Bytes buf) {
  std::vector<ExfatEntrySet> out;
  std::size_t cursor = 0;
  while (cursor + kEntry <= buf.size()) {
    if (auto r = parse_entry_set_at(buf, cursor)) {
      if (r->set.any_deleted()) out.push_back(std::move(r->set));
      cursor += std::max(r->consumed, kEntry);
    } else {
      cursor += kEntry;
    }
  }
  return out;
}

void parse_exfat_directory(Bytes buf, std::string_view parent,
                           const std::optional<std::string>& scope, const ExfatVolume* volume,
                           SeenKeys& seen_keys, FoundList& found, bool deep, bool dense,
                           bool is_root) {
  if (buf.size() < kEntry) return;
  // Dense buffers are tried from several start offsets: 0 to 31 in steps of 1 in fine mode (deep
  // or root), otherwise 0, 4, ... 28. Buffers that are not dense get one pass from offset 0.
  const bool fine = deep || is_root;
  const std::size_t starts = dense ? (fine ? 32 : 8) : 1;
  const std::size_t start_step = dense && !fine ? 4 : 1;
  // Unrecognised bytes advance by 1 in fine mode and by 4 otherwise, so a pass that is not fine
  // tests only positions on its 4-byte grid.
  const std::size_t step = fine ? 1 : 4;
  const PushOptions options{volume, false, false, 0};
  for (std::size_t k = 0; k < starts; ++k) {
    const Bytes view = buf.subspan(k * start_step);
    std::size_t nonzero = 0;  // first non-zero byte at or after the last zero position seen
    std::size_t p = 0;
    while (p + kEntry <= view.size()) {
      std::optional<std::size_t> hint;
      if (view[p] == 0x00) {
        // nonzero only moves forward, so each zero run is scanned once per pass. For example, with
        // bytes 0 to 69 zero, the hint is 70 at p 0 and again at p 32 without a rescan.
        if (nonzero < p) nonzero = p;
        while (nonzero < view.size() && view[nonzero] == 0) ++nonzero;
        hint = nonzero;
      }
      if (auto r = entry_set_at(view, p, hint)) {
        if (r->set.any_deleted()) push_found_item(r->set, parent, scope, kKindDel, seen_keys, found, options);
        p += std::max(r->consumed, kEntry);
        continue;
      }
      const std::uint8_t type = masked_type(view, p);
      // When no span is recognised at a file, stream or name slot, the single-position rebuild is
      // tried and one slot is skipped.
      if (type == kEntryFile || type == kEntryStream || type == kEntryName) {
        if (auto set = parse_entry_set(view, p); set && set->any_deleted())
          push_found_item(*set, parent, scope, kKindDel, seen_keys, found, options);
        p += kEntry;
      } else {
        p += step;
      }
    }
  }
}

void scan_entry_sets(Bytes buf, std::string_view parent,
                     const std::optional<std::string>& scope, SeenKeys& seen_keys,
                     FoundList& found) {
  if (buf.size() < kEntry) return;
  // Only the first 64 KiB are searched, stopping one slot before the end. An 8192-byte buffer, for
  // example, tests positions 0, 4, ... 8156 (p < 8160).
  const std::size_t end = std::min<std::size_t>(buf.size(), 65536) - kEntry;
  // Buffers of 4096 bytes or less are tested at every byte, larger ones at every fourth byte.
  const std::size_t step = buf.size() <= 4096 ? 1 : 4;
  for (std::size_t p = 0; p < end; p += step) {
    if (auto set = parse_entry_set(buf, p); set && set->any_deleted())
      push_found_item(*set, parent, scope, kKindDel, seen_keys, found);
  }
}

}  // namespace kavro::fat
