// Percent-encoding for URLs and form bodies, and its decoding.
#pragma once

#include <string>
#include <string_view>

#include "shared/http/request.hpp"

namespace shared::http {

// "%XX" for every byte but ASCII letters, digits and "-._~" (curl_easy_escape).
std::string url_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides url_encoded.
std::string form_encode(const Headers& fields);
// One side of a form or query pair (application/x-www-form-urlencoded): "+" is a space,
// "%XX" a byte; a "%" that starts no escape stays as it is.
std::string form_decode(std::string_view text);

}  // namespace shared::http
