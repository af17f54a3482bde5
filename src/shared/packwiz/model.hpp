// The records of a packwiz modpack's documents (pack.toml, the index, metafiles),
// read strictly from TOML, and the errors of the packwiz code.
//
// The launcher only reads these documents. Unknown keys are ignored; a missing
// required key, a key given twice or a value of the wrong type rejects the whole
// document. A record may also be written as an array of its values in key order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/record.hpp"
#include "shared/files/hashing.hpp"

namespace shared::packwiz::model {

// Which installations need a file.
enum class Side { client, server, both };
std::string_view to_string(Side s);

struct IndexRef {
    std::string file{};  // relative to the pack's base URL
    std::string hash_format{};
    std::string hash{};

    static constexpr auto fields =
        record::table("IndexRef", record::required("file", &IndexRef::file),
                      record::required("hash-format", &IndexRef::hash_format),
                      record::required("hash", &IndexRef::hash));
};

struct PackToml {
    std::string name{};
    std::optional<std::string> author{};
    std::optional<std::string> version{};
    std::optional<std::string> pack_format{};
    IndexRef index{};
    std::map<std::string, std::string> versions{};  // component name -> version text

    static constexpr auto fields =
        record::table("PackToml", record::required("name", &PackToml::name),
                      record::optional("author", &PackToml::author),
                      record::optional("version", &PackToml::version),
                      record::optional("pack-format", &PackToml::pack_format),
                      record::required("index", &PackToml::index),
                      record::required("versions", &PackToml::versions));
};

struct IndexFile {
    std::string file{};
    std::string hash{};
    std::optional<std::string> hash_format{};  // none: the index's own
    bool metafile = false;

    static constexpr auto fields =
        record::table("IndexFile", record::required("file", &IndexFile::file),
                      record::required("hash", &IndexFile::hash),
                      record::optional("hash-format", &IndexFile::hash_format),
                      record::defaulted("metafile", &IndexFile::metafile));
};

struct IndexToml {
    std::string hash_format{};
    std::vector<IndexFile> files{};

    static constexpr auto fields =
        record::table("IndexToml", record::required("hash-format", &IndexToml::hash_format),
                      record::defaulted("files", &IndexToml::files));
};

struct MetaDownload {
    std::optional<std::string> url{};
    std::optional<std::string> hash_format{};  // none: "sha512"
    std::optional<std::string> hash{};
    std::optional<std::string> mode{};  // "metadata:curseforge": no direct URL

    static constexpr auto fields =
        record::table("MetaDownload", record::optional("url", &MetaDownload::url),
                      record::optional("hash-format", &MetaDownload::hash_format),
                      record::optional("hash", &MetaDownload::hash),
                      record::optional("mode", &MetaDownload::mode));
};

struct Metafile {
    std::string name{};
    std::string filename{};
    Side side = Side::both;
    MetaDownload download{};

    static constexpr auto fields =
        record::table("Metafile", record::required("name", &Metafile::name),
                      record::required("filename", &Metafile::filename),
                      record::defaulted("side", &Metafile::side),
                      record::required("download", &Metafile::download));
};

// The TOML reader's refusal of a document: its syntax, or a record's shape.
struct TomlError {
    std::string message{};
};
std::string error_display(const TomlError& e);
std::string error_debug(const TomlError& e);

[[nodiscard]] Result<PackToml> read_pack_toml(std::string_view text);
[[nodiscard]] Result<IndexToml> read_index_toml(std::string_view text);
[[nodiscard]] Result<Metafile> read_metafile(std::string_view text);

// The failures of the packwiz code beyond reading and fetching.
struct PackwizError {
    enum class Kind {
        CurseForgeUnsupported,    // a: metafile index path
        MissingDownload,          // a: metafile index path
        UnsupportedLoader,        // a: the versions key
        MissingMinecraftVersion,  // no data
        IndexHashMismatch,        // a: expected, b: actual
        UnknownHashFormat,        // a: the hash-format text
        DuplicatePath,            // a: the install path
    };
    Kind kind;
    std::string a{};
    std::string b{};

    static PackwizError curseforge_unsupported(std::string file);
    static PackwizError missing_download(std::string file);
    static PackwizError unsupported_loader(std::string name);
    static PackwizError missing_minecraft_version();
    static PackwizError index_hash_mismatch(std::string expected, std::string actual);
    static PackwizError unknown_hash_format(std::string text);
    static PackwizError duplicate_path(std::string path);
};
std::string error_display(const PackwizError& e);
std::string error_debug(const PackwizError& e);

// "sha1", "sha256", "sha512", compared exactly; anything else is UnknownHashFormat.
[[nodiscard]] Result<files::HashAlgo> map_hash_format(std::string_view text);

}  // namespace shared::packwiz::model
