#include "shared/version/version_manifest.hpp"

#include "shared/base/json.hpp"
#include "shared/http/http.hpp"

namespace shared::version::version_manifest {

std::string VersionInfo::get_name() const {
    return name ? *name : id;
}

MetadataInfo VersionInfo::get_parent_metadata_info() const {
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

constexpr auto METADATA_INFO_FIELDS = json::table(
    "MetadataInfo", json::required("id", &MetadataInfo::id),
    json::required("url", &MetadataInfo::url), json::required("sha1", &MetadataInfo::sha1));

// The packwiz keys are left out of records that have none.
constexpr auto VERSION_INFO_FIELDS = json::table(
    "VersionInfo", json::required("id", &VersionInfo::id), json::required("url", &VersionInfo::url),
    json::required("sha1", &VersionInfo::sha1), json::optional("name", &VersionInfo::name),
    json::defaulted("inherits_from", &VersionInfo::inherits_from),
    json::optional("extra_metadata_url", &VersionInfo::extra_metadata_url),
    json::optional("extra_metadata_sha1", &VersionInfo::extra_metadata_sha1),
    json::optional("packwiz_url", &VersionInfo::packwiz_url, json::Unset::omitted),
    json::optional("packwiz_auth_backend", &VersionInfo::packwiz_auth_backend,
                   json::Unset::omitted),
    json::optional("packwiz_recommended_xmx", &VersionInfo::packwiz_recommended_xmx,
                   json::Unset::omitted));

constexpr auto VERSION_MANIFEST_FIELDS =
    json::table("VersionManifest", json::required("versions", &VersionManifest::versions));

}  // namespace

Status read_json(const json::Value& v, MetadataInfo& out) {
    return json::read_record(v, METADATA_INFO_FIELDS, out);
}

Status read_json(const json::Value& v, VersionInfo& out) {
    return json::read_record(v, VERSION_INFO_FIELDS, out);
}

Status read_json(const json::Value& v, VersionManifest& out) {
    return json::read_record(v, VERSION_MANIFEST_FIELDS, out);
}

json::Out to_json_value(const MetadataInfo& x) {
    return json::write_record(METADATA_INFO_FIELDS, x);
}

Result<VersionManifest> VersionManifest::fetch(const std::string& url, std::stop_token stop) {
    // A person waits on the list of versions.
    http::ClientSettings settings;
    settings.timeout = MANIFEST_TIMEOUT;
    const http::Client client = TRY(http::Client::build(settings));
    const http::Response response = TRY(client.get(url, {}, stop));
    TRY(response.error_for_status());
    return response.json_as<VersionManifest>();
}

json::Out to_json_value(const VersionInfo& x) {
    return json::write_record(VERSION_INFO_FIELDS, x);
}

}  // namespace shared::version::version_manifest
