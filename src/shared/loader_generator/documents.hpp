// How the generators fetch the small documents of the loader services.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"
#include "shared/http/http.hpp"

namespace shared::loader_generator::documents {

// A loader listing or profile is a few hundred kilobytes; a host that sends more
// than this is refused before it can exhaust memory.
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 16u << 20;

// GET `url` with a client of its own; 400..599 is the client's status error.
[[nodiscard]] Result<http::Response> fetch(
    const std::string& url, std::stop_token stop = {}, std::size_t max_bytes = DOCUMENT_MAX_BYTES,
    std::optional<http::LowSpeedLimit> min_rate = http::LowSpeedLimit{});

// `base` without its trailing "/" characters.
std::string_view trim_base(std::string_view base);

}  // namespace shared::loader_generator::documents
