// The records of the game's version metadata document, and what the launcher derives
// from them: rule decisions, argument lists, library paths, URLs and check entries.
//
// Every path made here lies under the libraries directory the caller passes: a
// library whose name, natives classifier or download file name would lead elsewhere
// is malformed and yields no path and no check entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/files/file_entries.hpp"

namespace shared::version::version_manifest {
struct MetadataInfo;
}

namespace shared::version::version_metadata {

namespace fs = std::filesystem;

// Every caller evaluates rules and picks natives as for macOS on x86-64, whatever
// the machine runs on.
inline constexpr std::string_view TARGET_OS = "osx";
inline constexpr std::string_view TARGET_ARCH = "x86_64";

struct Os {
    std::optional<std::string> name{};
    std::optional<std::string> arch{};

    static constexpr auto fields = record::table("Os", record::optional("name", &Os::name),
                                                 record::optional("arch", &Os::arch));

    bool operator==(const Os&) const = default;
};

struct Rule {
    std::string action{};
    std::optional<Os> os{};
    std::optional<std::map<std::string, bool>> features{};

    static constexpr auto fields = record::table("Rule", record::required("action", &Rule::action),
                                                 record::optional("os", &Rule::os),
                                                 record::optional("features", &Rule::features));

    bool operator==(const Rule&) const = default;
};

// One argument string, or several.
struct ArgumentValue {
    std::variant<std::string, std::vector<std::string>> value{};

    bool operator==(const ArgumentValue&) const = default;
};

struct ComplexArgument {
    ArgumentValue value{};
    std::vector<Rule> rules{};

    static constexpr auto fields =
        record::table("ComplexArgument", record::required("value", &ComplexArgument::value),
                      record::required("rules", &ComplexArgument::rules));

    bool operator==(const ComplexArgument&) const = default;
};

// A plain argument that always applies, or one guarded by rules.
struct VariableArgument {
    std::variant<std::string, ComplexArgument> value{};

    VariableArgument() = default;
    VariableArgument(std::string plain) : value(std::move(plain)) {}          // NOLINT: implicit
    VariableArgument(ComplexArgument complex) : value(std::move(complex)) {}  // NOLINT: implicit

    // The strings that apply on that platform, in order; views into this argument.
    std::vector<std::string_view> get_matching_values(std::string_view os,
                                                      std::string_view arch) const;

    bool operator==(const VariableArgument&) const = default;
};

struct Arguments {
    std::vector<VariableArgument> game{};
    std::vector<VariableArgument> jvm{};

    static constexpr auto fields =
        record::table("Arguments", record::required("game", &Arguments::game),
                      record::required("jvm", &Arguments::jvm));

    bool operator==(const Arguments&) const = default;
};

struct Download {
    std::string sha1{};
    std::string url{};
    // The document's `size`, read for the download only: it is not part of the
    // written form, and two downloads of one digest are one file whatever it says.
    std::optional<std::uint64_t> size{};

    // Read by hand, for `size`.
    static constexpr auto fields =
        record::table("Download", record::required("sha1", &Download::sha1),
                      record::required("url", &Download::url));

    // The file at `path` must hash to `sha1` (and be `size` bytes when downloaded).
    files::CheckEntry get_check_entry(fs::path path) const;

    bool operator==(const Download& o) const { return sha1 == o.sha1 && url == o.url; }
};

struct LibraryDownloads {
    std::optional<Download> artifact{};
    std::optional<std::map<std::string, Download>> classifiers{};

    static constexpr auto fields =
        record::table("LibraryDownloads", record::optional("artifact", &LibraryDownloads::artifact),
                      record::optional("classifiers", &LibraryDownloads::classifiers));

    bool operator==(const LibraryDownloads&) const = default;
};

struct Library {
    std::string name{};
    std::optional<LibraryDownloads> downloads{};
    std::optional<std::vector<Rule>> rules{};
    std::optional<std::string> url{};
    std::optional<std::string> sha1{};
    std::optional<std::map<std::string, std::string>> natives{};

    static constexpr auto fields = record::table(
        "Library", record::required("name", &Library::name),
        record::optional("downloads", &Library::downloads),
        record::optional("rules", &Library::rules), record::optional("url", &Library::url),
        record::optional("sha1", &Library::sha1), record::optional("natives", &Library::natives));

    // No rules: applies everywhere; present but empty rules: applies nowhere.
    bool applies_to_os(std::string_view os, std::string_view arch) const;

    std::string get_full_name() const;
    // The text before the first ":".
    std::string get_group_id() const;
    // (identity key, version): the key names the library independently of its
    // version. None for a name without ":".
    std::optional<std::pair<std::string, std::string>> get_name_and_version() const;
    // Relative, "/"-separated; none when the name has fewer than three pieces.
    std::optional<std::string> get_path_from_name() const;
    // `url`, or the game maker's library server.
    std::string get_url() const;
    // Where the SHA-1 text of the library file lies; none when the name is unusable.
    std::optional<std::string> get_sha1_url() const;

    // None for a natives-only library (downloads without artifact) and a malformed one.
    std::optional<fs::path> get_library_path(const fs::path& libraries_dir) const;
    // None for a malformed library.
    std::optional<fs::path> get_native_path(const fs::path& libraries_dir,
                                            std::string_view classifier,
                                            const Download& download) const;
    std::optional<fs::path> get_os_native_path(const fs::path& libraries_dir, std::string_view os,
                                               std::string_view arch) const;
    // The main file, then the natives (only that platform's when one is given). A
    // malformed library gives none and logs a warning.
    std::vector<files::CheckEntry> get_check_entries(
        const fs::path& libraries_dir,
        std::optional<std::pair<std::string_view, std::string_view>> platform) const;

    // False when some path of the library would leave the libraries directory.
    bool has_safe_paths() const;

    bool operator==(const Library&) const = default;
};

struct Downloads {
    std::optional<Download> client{};

    static constexpr auto fields =
        record::table("Downloads", record::optional("client", &Downloads::client));

    bool operator==(const Downloads&) const = default;
};

struct AssetIndex {
    std::string id{};
    std::string sha1{};
    std::string url{};

    static constexpr auto fields = record::table(
        "AssetIndex", record::required("id", &AssetIndex::id),
        record::required("sha1", &AssetIndex::sha1), record::required("url", &AssetIndex::url));

    bool operator==(const AssetIndex&) const = default;
};

struct JavaVersion {
    std::uint64_t major_version = 0;

    static constexpr auto fields =
        record::table("JavaVersion", record::required("majorVersion", &JavaVersion::major_version));

    bool operator==(const JavaVersion&) const = default;
};

struct VersionMetadata {
    std::optional<Arguments> arguments{};
    std::optional<AssetIndex> asset_index{};
    std::optional<Downloads> downloads{};
    std::string id{};
    std::optional<JavaVersion> java_version{};
    std::vector<Library> libraries{};
    std::string main_class{};
    std::optional<std::string> inherits_from{};
    std::optional<std::string> minecraft_arguments{};

    static constexpr auto fields = record::table(
        "VersionMetadata", record::optional("arguments", &VersionMetadata::arguments),
        record::optional("assetIndex", &VersionMetadata::asset_index),
        record::optional("downloads", &VersionMetadata::downloads),
        record::required("id", &VersionMetadata::id),
        record::optional("javaVersion", &VersionMetadata::java_version),
        record::required("libraries", &VersionMetadata::libraries),
        record::required("mainClass", &VersionMetadata::main_class),
        record::optional("inheritsFrom", &VersionMetadata::inherits_from),
        record::optional("minecraftArguments", &VersionMetadata::minecraft_arguments));

    // `arguments` when present, else the legacy string split at white space with
    // the legacy JVM arguments; an error when the version has neither.
    [[nodiscard]] Result<Arguments> get_arguments() const;

    // The version's file under `versions_dir` and the digest it must have; creates
    // the version's directory. A refused id fails.
    [[nodiscard]] static Result<files::CheckEntry> get_check_entry(
        const version_manifest::MetadataInfo& info, const fs::path& versions_dir);
    // Reads the version's file under `versions_dir`, never the network.
    [[nodiscard]] static Result<VersionMetadata> read_local(const fs::path& versions_dir,
                                                            std::string_view id);
    // Brings the version's file up to date (downloading it when it is missing or its
    // SHA-1 differs from the reference's), then reads it. Blocks the calling task.
    [[nodiscard]] static Result<VersionMetadata> read_or_download(
        const version_manifest::MetadataInfo& info, const fs::path& versions_dir,
        std::stop_token stop = {});

    bool operator==(const VersionMetadata&) const = default;
};

// All rules are taken in order: a matching "allow" rule turns the result on, any other
// matching rule ends it off. An empty list gives false.
bool rules_apply(const std::vector<Rule>& rules, std::string_view os, std::string_view arch);

// The `natives` key of a platform: os, os-arm64 or os-arm32.
std::string get_arch_os_name(std::string_view os, std::string_view arch);

// The JVM arguments of a version that only has a legacy argument string. Built on
// first use, shared read-only afterwards.
const std::vector<VariableArgument>& legacy_jvm_args();

// ---- JSON ------------------------------------------------------------------

// The `size` of a download or an asset object: one member holding a count of bytes.
// Anything else gives none rather than refusing a document that never needed it.
std::optional<std::uint64_t> read_size_hint(const json::Value& v);

// The records carry their keys; these are the ones read or written by hand.
[[nodiscard]] Status read_json(const json::Value& v, ArgumentValue& out);
[[nodiscard]] Status read_json(const json::Value& v, VariableArgument& out);
[[nodiscard]] Status read_json(const json::Value& v, Download& out);

json::Out to_json_value(const ArgumentValue& x);
json::Out to_json_value(const VariableArgument& x);

// The compact written form.
std::string to_json_string(const VersionMetadata& x);

}  // namespace shared::version::version_metadata
