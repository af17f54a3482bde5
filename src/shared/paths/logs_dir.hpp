// The logs directory: the one place of the layout that start-up needs before the rest.
// `paths` offers it with the others.
#pragma once

#include <filesystem>

#include "shared/base/error.hpp"

namespace shared::paths {

// base/logs, created when missing.
[[nodiscard]] Result<std::filesystem::path> get_logs_dir(const std::filesystem::path& base);

}  // namespace shared::paths
