/*
 * Turns the heap size a user typed into a number of MiB with an "M" suffix. Text that is absent,
 * malformed, zero or too large falls back to a default, never to an error, and the result is then
 * capped by physical memory.
 */
#include "launcher/heap_size.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "shared/platform/platform.hpp"

namespace launcher::utils {

namespace {

constexpr std::uint64_t DEFAULT_XMX_MIB = 4096;

// Strips a whole run of the letter, in either case, so "4Gg" reads like "4G".
std::string_view strip_trailing(std::string_view s, char lower, char upper) {
    while (!s.empty() && (s.back() == lower || s.back() == upper)) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string format_xmx_with(std::optional<std::string_view> text,
                            std::optional<std::uint64_t> total_kib) {
    std::uint64_t value = DEFAULT_XMX_MIB;
    if (text && !text->empty()) {
        std::optional<std::uint64_t> mib;
        const char last = text->back();
        if (last == 'G' || last == 'g') {
            std::string_view rest = strip_trailing(*text, 'g', 'G');
            // The bound keeps the multiplication from wrapping. "6G" gives 6 * 1024 = 6144; a
            // number beyond the bound leaves `mib` empty.
            if (auto n = read_decimal(rest); n && *n <= UINT64_MAX / 1024) mib = *n * 1024;
        } else if (last == 'M' || last == 'm') {
            mib = read_decimal(strip_trailing(*text, 'm', 'M'));
        } else {
            mib = read_decimal(*text);
        }
        // Zero is no heap size at all: keep the default.
        if (mib && *mib > 0) value = *mib;
    }
    // The cap applies to the default too: 2097152 KiB is 2048 MiB, so 4096 becomes "2048M".
    if (total_kib && *total_kib / 1024 < value) value = *total_kib / 1024;
    return fmt::format("{}M", value);
}

std::string format_xmx(std::optional<std::string_view> text) {
    return format_xmx_with(text, total_memory());
}

std::optional<std::uint64_t> total_memory() {
    // An unknown total is remembered as well, and then no cap applies.
    static const std::optional<std::uint64_t> total = shared::platform::total_memory_kib();
    return total;
}

std::optional<std::uint64_t> read_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Digits that overflow 64 bits end here.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace launcher::utils
