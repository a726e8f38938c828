#pragma once
// What the NTFS deleted scans hand back: their outcome, and the messages a scan's worker thread
// sends to its task while it runs.

#include <optional>
#include <string>
#include <vector>

#include "ntfs/folder_mft_scan.hpp"

namespace kavro::ntfs {

struct DeletedScanOutcome {
  std::vector<FoundEntry> entries;
  std::string usn_summary;
  std::optional<std::string> mft_summary;  // the "MFT Audit: ..." line
};

// A progress text, or the final outcome.
struct DeletedScanMessage {
  enum class Kind { Progress, Done } kind = Kind::Progress;
  std::string text;
  DeletedScanOutcome outcome;

  static DeletedScanMessage progress(std::string text) { return {Kind::Progress, std::move(text), {}}; }
  static DeletedScanMessage done(DeletedScanOutcome outcome) { return {Kind::Done, {}, std::move(outcome)}; }
};

using DeletedScanSender = foundation::Sender<DeletedScanMessage>;

}  // namespace kavro::ntfs
