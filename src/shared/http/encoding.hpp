// Percent-encoding for URLs and form bodies.
#pragma once

#include <string>
#include <string_view>

#include "shared/http/request.hpp"

namespace shared::http {

// "%XX" for every byte but ASCII letters, digits and "-._~" (curl_easy_escape).
std::string url_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides url_encoded.
std::string form_encode(const Headers& fields);

}  // namespace shared::http
