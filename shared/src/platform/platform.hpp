// What differs between macOS and the Linux machines we build on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace shared::platform {

// macOS: ~/Library/Application Support; Linux: $XDG_DATA_HOME or ~/.local/share.
// None when no home directory can be found.
std::optional<std::filesystem::path> user_data_dir();

// The system's temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// Total physical memory in KiB, when the system tells.
std::optional<std::uint64_t> total_memory_kib();

// Logical CPUs, at least 1.
unsigned logical_cpus();

}  // namespace shared::platform
