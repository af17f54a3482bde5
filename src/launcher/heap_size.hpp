// The heap-size text of an instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::utils {

// A heap size in MiB followed by "M", clamped to the machine's memory.
std::string format_xmx(std::optional<std::string_view> text);
// The same with a given memory total (KiB), for tests.
std::string format_xmx_with(std::optional<std::string_view> text,
                            std::optional<std::uint64_t> total_kib);
// One optional "+", then decimal digits only; nothing else reads.
std::optional<std::uint64_t> read_decimal(std::string_view s);
// Total physical memory in KiB, read once.
std::optional<std::uint64_t> total_memory();

}  // namespace launcher::utils
