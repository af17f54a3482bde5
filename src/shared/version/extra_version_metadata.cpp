// Reading, writing and placing the launcher's extra metadata.
#include "shared/version/extra_version_metadata.hpp"

#include "shared/base/file_io.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::version::extra_version_metadata {

namespace {

constexpr auto OBJECT_FIELDS = json::table(
    "Object", json::required("path", &Object::path), json::required("sha1", &Object::sha1),
    json::defaulted("algo", &Object::algo), json::required("url", &Object::url));

constexpr auto INCLUDE_FIELDS = json::table("Include", json::required("path", &Include::path),
                                            json::defaulted("overwrite", &Include::overwrite),
                                            json::defaulted("delete_extra", &Include::delete_extra),
                                            json::defaulted("recursive", &Include::recursive),
                                            json::defaulted("objects", &Include::objects));

constexpr auto EXTRA_VERSION_METADATA_FIELDS = json::table(
    "ExtraVersionMetadata", json::optional("auth_backend", &ExtraVersionMetadata::auth_backend),
    json::defaulted("include", &ExtraVersionMetadata::include),
    json::optional("resources_url_base", &ExtraVersionMetadata::resources_url_base),
    json::defaulted("extra_forge_libs", &ExtraVersionMetadata::extra_forge_libs),
    json::optional("recommended_xmx", &ExtraVersionMetadata::recommended_xmx));

}  // namespace

Status read_json(const json::Value& v, Object& out) {
    return json::read_record(v, OBJECT_FIELDS, out);
}

Status read_json(const json::Value& v, Include& out) {
    return json::read_record(v, INCLUDE_FIELDS, out);
}

Status read_json(const json::Value& v, ExtraVersionMetadata& out) {
    return json::read_record(v, EXTRA_VERSION_METADATA_FIELDS, out);
}

json::Out to_json_value(const Object& x) {
    return json::write_record(OBJECT_FIELDS, x);
}

json::Out to_json_value(const Include& x) {
    return json::write_record(INCLUDE_FIELDS, x);
}

json::Out to_json_value(const ExtraVersionMetadata& x) {
    return json::write_record(EXTRA_VERSION_METADATA_FIELDS, x);
}

std::string to_json_string(const ExtraVersionMetadata& x) {
    return json::dump_compact(to_json_value(x));
}

Result<std::optional<files::CheckEntry>> ExtraVersionMetadata::get_check_entry(
    const version_manifest::VersionInfo& info, const fs::path& versions_extra_dir) {
    if (!info.extra_metadata_url || !info.extra_metadata_sha1) return std::nullopt;
    const std::string rel = TRY(paths::get_rel_extra_metadata_path(info.get_name()));
    return files::CheckEntry{.url = *info.extra_metadata_url,
                             .path = TRY(paths::parent_created(versions_extra_dir / fs::path(rel))),
                             .hash = *info.extra_metadata_sha1,
                             .algo = files::HashAlgo::sha1};
}

Status ExtraVersionMetadata::save(const ExtraVersionMetadata& record,
                                  const fs::path& versions_extra_dir, std::string_view name) {
    const fs::path path = TRY(paths::get_extra_metadata_path(versions_extra_dir, name));
    return files::write_file_atomic(path, to_json_string(record));
}

}  // namespace shared::version::extra_version_metadata
