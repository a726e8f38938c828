#pragma once
// Small services of the whole NTFS engine: a folder's identity as the platform reports it, the
// build-noise name filter that keeps build artefacts, caches and temporary files out of every
// result, and the document-extension test.

#include <cstdint>
#include <string_view>

#include "platform/io_error.hpp"

namespace kavro::ntfs {

struct FolderFileId {
  std::uint64_t reference = 0;  // low 8 bytes of the 16-byte file id: the NTFS file reference
  std::uint64_t frn = 0;        // reference with its sequence number cleared
};

// The file id of a folder given by its Windows path.
platform::IoResult<FolderFileId> get_folder_file_id(std::string_view path);

// True when the name is acceptable (not a build artefact, cache or temporary file). Wide mode
// drops the looser tests.
bool passes_noise_filter(std::string_view name, bool wide);

// True for names of documents, pictures, archives and media that a user keeps.
bool has_document_extension(std::string_view name);

// An ASCII letter, digit, '-' or '_'.
bool is_ascii_word_char(char c);

}  // namespace kavro::ntfs
