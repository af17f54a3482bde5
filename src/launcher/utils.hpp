// Start-up helpers: the launcher's own directories, the heap-size text, the icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/app/ui/viewport.hpp"
#include "shared/error.hpp"

namespace launcher::utils {

// Installs the SIGINT handler: logs "Exiting..." and ends the process with status 0.
[[nodiscard]] shared::Status set_sigint_handler();

// vorn_hub in the per-user data directory; created when missing.
[[nodiscard]] shared::Result<std::filesystem::path> get_data_dir();
// vorn_hub in the system's temporary directory; created when missing.
[[nodiscard]] shared::Result<std::filesystem::path> get_temp_dir();

// A heap size in MiB followed by "M", clamped to the machine's memory.
std::string format_xmx(std::optional<std::string_view> text);
// The same with a given memory total (KiB), for tests.
std::string format_xmx_with(std::optional<std::string_view> text,
                            std::optional<std::uint64_t> total_kib);
// Total physical memory in KiB, read once.
std::optional<std::uint64_t> total_memory();

// Sets the built-in icon on the window description; an icon that does not decode
// is an error.
[[nodiscard]] shared::Result<app::ViewportDescription> add_icon(app::ViewportDescription viewport);

}  // namespace launcher::utils
