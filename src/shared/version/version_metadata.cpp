// Reading and writing the version metadata records.
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

using json::to_json_value;

namespace {

constexpr std::string_view NO_VARIABLE_ARGUMENT =
    "data did not match any variant of untagged enum VariableArgument";
constexpr std::string_view NO_ARGUMENT_VALUE =
    "data did not match any variant of untagged enum ArgumentValue";

// The records' keys, each in the order it is written.
constexpr auto OS_FIELDS =
    json::table("Os", json::optional("name", &Os::name), json::optional("arch", &Os::arch));
constexpr auto RULE_FIELDS =
    json::table("Rule", json::required("action", &Rule::action), json::optional("os", &Rule::os),
                json::optional("features", &Rule::features));
constexpr auto COMPLEX_ARGUMENT_FIELDS =
    json::table("ComplexArgument", json::required("value", &ComplexArgument::value),
                json::required("rules", &ComplexArgument::rules));
constexpr auto ARGUMENTS_FIELDS = json::table("Arguments", json::required("game", &Arguments::game),
                                              json::required("jvm", &Arguments::jvm));
constexpr auto DOWNLOAD_FIELDS = json::table("Download", json::required("sha1", &Download::sha1),
                                             json::required("url", &Download::url));
constexpr auto LIBRARY_DOWNLOADS_FIELDS =
    json::table("LibraryDownloads", json::optional("artifact", &LibraryDownloads::artifact),
                json::optional("classifiers", &LibraryDownloads::classifiers));
constexpr auto LIBRARY_FIELDS = json::table(
    "Library", json::required("name", &Library::name),
    json::optional("downloads", &Library::downloads), json::optional("rules", &Library::rules),
    json::optional("url", &Library::url), json::optional("sha1", &Library::sha1),
    json::optional("natives", &Library::natives));
constexpr auto DOWNLOADS_FIELDS =
    json::table("Downloads", json::optional("client", &Downloads::client));
constexpr auto ASSET_INDEX_FIELDS =
    json::table("AssetIndex", json::required("id", &AssetIndex::id),
                json::required("sha1", &AssetIndex::sha1), json::required("url", &AssetIndex::url));
constexpr auto JAVA_VERSION_FIELDS =
    json::table("JavaVersion", json::required("majorVersion", &JavaVersion::major_version));
constexpr auto VERSION_METADATA_FIELDS =
    json::table("VersionMetadata", json::optional("arguments", &VersionMetadata::arguments),
                json::optional("assetIndex", &VersionMetadata::asset_index),
                json::optional("downloads", &VersionMetadata::downloads),
                json::required("id", &VersionMetadata::id),
                json::optional("javaVersion", &VersionMetadata::java_version),
                json::required("libraries", &VersionMetadata::libraries),
                json::required("mainClass", &VersionMetadata::main_class),
                json::optional("inheritsFrom", &VersionMetadata::inherits_from),
                json::optional("minecraftArguments", &VersionMetadata::minecraft_arguments));

}  // namespace

Status read_json(const json::Value& v, Os& out) {
    return json::read_record(v, OS_FIELDS, out);
}

Status read_json(const json::Value& v, Rule& out) {
    return json::read_record(v, RULE_FIELDS, out);
}

Status read_json(const json::Value& v, ArgumentValue& out) {
    if (const std::string* s = v.string()) {
        out.value = *s;
        return {};
    }
    if (const json::Array* a = v.array()) {
        std::vector<std::string> list;
        list.reserve(a->size());
        for (const json::Value& item : *a) {
            const std::string* s = item.string();
            if (!s) return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
            list.push_back(*s);
        }
        out.value = std::move(list);
        return {};
    }
    return fail(json::json_error(std::string(NO_ARGUMENT_VALUE)));
}

Status read_json(const json::Value& v, ComplexArgument& out) {
    return json::read_record(v, COMPLEX_ARGUMENT_FIELDS, out);
}

Status read_json(const json::Value& v, VariableArgument& out) {
    if (const std::string* s = v.string()) {
        out.value = *s;
        return {};
    }
    // Whatever went wrong inside the conditional form, only the one message is kept.
    ComplexArgument complex;
    if (!read_json(v, complex)) return fail(json::json_error(std::string(NO_VARIABLE_ARGUMENT)));
    out.value = std::move(complex);
    return {};
}

Status read_json(const json::Value& v, Arguments& out) {
    return json::read_record(v, ARGUMENTS_FIELDS, out);
}

std::optional<std::uint64_t> read_size_hint(const json::Value& v) {
    const json::Object* o = v.object();
    if (!o) return std::nullopt;
    std::optional<std::uint64_t> size;
    int seen = 0;
    for (const auto& [key, item] : *o) {
        if (key != "size") continue;
        ++seen;
        if (const auto* u = std::get_if<std::uint64_t>(&item.v)) size = *u;
        if (const auto* i = std::get_if<std::int64_t>(&item.v); i && *i >= 0)
            size = static_cast<std::uint64_t>(*i);
    }
    if (seen != 1) return std::nullopt;
    return size;
}

Status read_json(const json::Value& v, Download& out) {
    TRY(json::read_record(v, DOWNLOAD_FIELDS, out));
    out.size = read_size_hint(v);
    return {};
}

Status read_json(const json::Value& v, LibraryDownloads& out) {
    return json::read_record(v, LIBRARY_DOWNLOADS_FIELDS, out);
}

Status read_json(const json::Value& v, Library& out) {
    return json::read_record(v, LIBRARY_FIELDS, out);
}

Status read_json(const json::Value& v, Downloads& out) {
    return json::read_record(v, DOWNLOADS_FIELDS, out);
}

Status read_json(const json::Value& v, AssetIndex& out) {
    return json::read_record(v, ASSET_INDEX_FIELDS, out);
}

Status read_json(const json::Value& v, JavaVersion& out) {
    return json::read_record(v, JAVA_VERSION_FIELDS, out);
}

Status read_json(const json::Value& v, VersionMetadata& out) {
    return json::read_record(v, VERSION_METADATA_FIELDS, out);
}

json::Out to_json_value(const Os& x) {
    return json::write_record(OS_FIELDS, x);
}

json::Out to_json_value(const Rule& x) {
    return json::write_record(RULE_FIELDS, x);
}

json::Out to_json_value(const ArgumentValue& x) {
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<std::vector<std::string>>(x.value));
}

json::Out to_json_value(const ComplexArgument& x) {
    return json::write_record(COMPLEX_ARGUMENT_FIELDS, x);
}

json::Out to_json_value(const VariableArgument& x) {
    if (const auto* s = std::get_if<std::string>(&x.value)) return *s;
    return to_json_value(std::get<ComplexArgument>(x.value));
}

json::Out to_json_value(const Arguments& x) {
    return json::write_record(ARGUMENTS_FIELDS, x);
}

json::Out to_json_value(const Download& x) {
    return json::write_record(DOWNLOAD_FIELDS, x);
}

json::Out to_json_value(const LibraryDownloads& x) {
    return json::write_record(LIBRARY_DOWNLOADS_FIELDS, x);
}

json::Out to_json_value(const Library& x) {
    return json::write_record(LIBRARY_FIELDS, x);
}

json::Out to_json_value(const Downloads& x) {
    return json::write_record(DOWNLOADS_FIELDS, x);
}

json::Out to_json_value(const AssetIndex& x) {
    return json::write_record(ASSET_INDEX_FIELDS, x);
}

json::Out to_json_value(const JavaVersion& x) {
    return json::write_record(JAVA_VERSION_FIELDS, x);
}

json::Out to_json_value(const VersionMetadata& x) {
    return json::write_record(VERSION_METADATA_FIELDS, x);
}

std::string to_json_string(const VersionMetadata& x) {
    return json::dump_compact(to_json_value(x));
}

}  // namespace shared::version::version_metadata
