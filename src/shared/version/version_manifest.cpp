/*
 * Downloads and parses a version manifest, and tells for one of its entries which instance name
 * and metadata files belong to it.
 */
#include "shared/version/version_manifest.hpp"

#include "shared/base/json.hpp"
#include "shared/http/http.hpp"

namespace shared::version::version_manifest {

std::string VersionInfo::get_name() const {
    return name ? *name : id;
}

MetadataInfo VersionInfo::get_parent_metadata_info() const {
    // Only the first parent is given, even when several are listed; get_metadata_info() returns
    // them all.
    if (!inherits_from.empty()) return inherits_from.front();
    return MetadataInfo{.id = id, .url = url, .sha1 = sha1};
}

std::vector<MetadataInfo> VersionInfo::get_metadata_info() const {
    std::vector<MetadataInfo> out = inherits_from;
    out.push_back(MetadataInfo{.id = id, .url = url, .sha1 = sha1});
    return out;
}

namespace {

constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{20000};

}  // namespace

Result<VersionManifest> VersionManifest::fetch(const std::string& url, std::stop_token stop) {
    // A person waits on the list of versions.
    http::ClientSettings settings;
    settings.timeout = MANIFEST_TIMEOUT;
    const http::Client client = TRY(http::Client::build(settings));
    const http::Response response = TRY(client.get(url, {}, stop));
    // Must precede the parsing, or the body of an HTTP error reply would be read as a manifest.
    TRY(response.error_for_status());
    return response.json_as<VersionManifest>();
}

}  // namespace shared::version::version_manifest
