// Whole-file reads, and whole-file writes that never leave half a file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace shared::files {

// The whole content of a file; an IoError (not found, is a directory, ...) otherwise.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a fresh temporary file in the same directory, flushes it to
// disk and renames it over `path`. The new file gets `mode` (0666: as any new file) less the
// umask. On failure `path` keeps its previous content and the temporary file is removed.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                       unsigned mode = 0666);

}  // namespace shared::files
