// The launcher's own directories.
#pragma once

#include <filesystem>

#include "shared/base/error.hpp"

namespace launcher::utils {

// vorn_hub in the per-user data directory; created when missing.
[[nodiscard]] shared::Result<std::filesystem::path> get_data_dir();
// vorn_hub in the system's temporary directory, created when missing; where that is
// not the user's own directory (see files::ensure_private_dir), `temp` in get_data_dir.
[[nodiscard]] shared::Result<std::filesystem::path> get_temp_dir();

}  // namespace launcher::utils
