/*
 * Downloads one document over HTTP under a size cap and an optional minimum rate, and trims base
 * addresses so that callers can append a path starting with "/".
 */
#include "shared/loader_generator/documents.hpp"

namespace shared::loader_generator::documents {

Result<http::Response> fetch(const std::string& url, std::stop_token stop, std::size_t max_bytes,
                             std::optional<http::LowSpeedLimit> min_rate) {
    http::ClientSettings settings;
    settings.max_body_bytes = max_bytes;
    settings.low_speed = min_rate;
    const http::Client client = TRY(http::Client::build(settings));
    http::Response response = TRY(client.get(url, {}, std::move(stop)));
    TRY(response.error_for_status());
    return response;
}

// "a//" gives "a" and "/" gives an empty view. The result points into the caller's characters and
// must not outlive them.
std::string_view trim_base(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return base;
}

}  // namespace shared::loader_generator::documents
