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
#include "shared/files/hashing.hpp"

namespace shared::packwiz::model {

// Which installations need a file.
enum class Side { client, server, both };
std::string_view to_string(Side s);

struct IndexRef {
    std::string file{};  // relative to the pack's base URL
    std::string hash_format{};
    std::string hash{};
};

struct PackToml {
    std::string name{};
    std::optional<std::string> author{};
    std::optional<std::string> version{};
    std::optional<std::string> pack_format{};
    IndexRef index{};
    std::map<std::string, std::string> versions{};  // component name -> version text
};

struct IndexFile {
    std::string file{};
    std::string hash{};
    std::optional<std::string> hash_format{};  // none: the index's own
    bool metafile = false;
};

struct IndexToml {
    std::string hash_format{};
    std::vector<IndexFile> files{};
};

struct MetaDownload {
    std::optional<std::string> url{};
    std::optional<std::string> hash_format{};  // none: "sha512"
    std::optional<std::string> hash{};
    std::optional<std::string> mode{};  // "metadata:curseforge": no direct URL
};

struct Metafile {
    std::string name{};
    std::string filename{};
    Side side = Side::both;
    MetaDownload download{};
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
