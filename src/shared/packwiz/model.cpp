#include "shared/packwiz/model.hpp"

#include <array>
#include <span>

#include <toml++/toml.h>

namespace shared::packwiz::model {

namespace {

Error toml_error(std::string message) {
    return Error(TomlError{std::move(message)});
}

std::string_view kind_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::none:
            break;
    }
    return "value";
}

Error invalid_type(const toml::node& n, std::string_view expected) {
    return toml_error(fmt::format("invalid type: {}, expected {}", kind_name(n), expected));
}

// Where a value sits in the document, for messages: "index.file", "files[2].hash".
std::string child_path(std::string_view parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

Error at(Error e, std::string_view where) {
    if (where.empty()) return e;
    const auto* t = e.get_if<TomlError>();
    if (t == nullptr) return e;
    return toml_error(fmt::format("{} for key `{}`", t->message, where));
}

// One record's fields, looked up by name in a table or by position in an array.
class Record {
  public:
    // `keys` in declaration order; `required` is how many leading positions an
    // array form must at least hold (up to the last required key).
    static Result<Record> of(const toml::node& n, std::string_view record,
                             std::span<const std::string_view> keys, std::size_t required) {
        if (const auto* t = n.as_table()) return Record(t, nullptr, keys);
        if (const auto* a = n.as_array()) {
            if (a->size() < required) {
                return fail(
                    toml_error(fmt::format("invalid length {}, expected {} with {} elements",
                                           a->size(), record, keys.size())));
            }
            return Record(nullptr, a, keys);
        }
        return fail(invalid_type(n, record));
    }

    const toml::node* get(std::size_t index) const {
        if (table_ != nullptr) return table_->get(keys_[index]);
        if (index < array_->size()) return array_->get(index);
        return nullptr;
    }

  private:
    Record(const toml::table* t, const toml::array* a, std::span<const std::string_view> keys)
        : table_(t), array_(a), keys_(keys) {}
    const toml::table* table_;
    const toml::array* array_;
    std::span<const std::string_view> keys_;
};

Result<std::string> as_string(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return fail(invalid_type(n, "a string"));
}

Error missing(std::string_view key) {
    return toml_error(fmt::format("missing field `{}`", key));
}

Result<std::string> required_string(const Record& r, std::size_t i,
                                    std::span<const std::string_view> keys,
                                    std::string_view where) {
    const toml::node* n = r.get(i);
    if (n == nullptr) return fail(at(missing(keys[i]), where));
    auto s = as_string(*n);
    if (!s) return fail(at(std::move(s).error(), child_path(where, keys[i])));
    return s;
}

Result<std::optional<std::string>> optional_string(const Record& r, std::size_t i,
                                                   std::span<const std::string_view> keys,
                                                   std::string_view where) {
    const toml::node* n = r.get(i);
    if (n == nullptr) return std::optional<std::string>{};
    auto s = as_string(*n);
    if (!s) return fail(at(std::move(s).error(), child_path(where, keys[i])));
    return std::optional<std::string>(std::move(*s));
}

constexpr std::array<std::string_view, 3> INDEX_REF_KEYS{"file", "hash-format", "hash"};
constexpr std::array<std::string_view, 6> PACK_KEYS{"name",        "author", "version",
                                                    "pack-format", "index",  "versions"};
constexpr std::array<std::string_view, 2> INDEX_KEYS{"hash-format", "files"};
constexpr std::array<std::string_view, 4> INDEX_FILE_KEYS{"file", "hash", "hash-format",
                                                          "metafile"};
constexpr std::array<std::string_view, 4> METAFILE_KEYS{"name", "filename", "side", "download"};
constexpr std::array<std::string_view, 4> DOWNLOAD_KEYS{"url", "hash-format", "hash", "mode"};

Result<IndexRef> read_index_ref(const toml::node& n, std::string_view where) {
    const Record r = TRY(Record::of(n, "struct IndexRef", INDEX_REF_KEYS, 3));
    IndexRef out;
    out.file = TRY(required_string(r, 0, INDEX_REF_KEYS, where));
    out.hash_format = TRY(required_string(r, 1, INDEX_REF_KEYS, where));
    out.hash = TRY(required_string(r, 2, INDEX_REF_KEYS, where));
    return out;
}

Result<std::map<std::string, std::string>> read_versions(const toml::node& n,
                                                         std::string_view where) {
    const auto* t = n.as_table();
    if (t == nullptr) return fail(at(invalid_type(n, "a map"), where));
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : *t) {
        auto s = as_string(value);
        if (!s) return fail(at(std::move(s).error(), child_path(where, key.str())));
        out.emplace(std::string(key.str()), std::move(*s));
    }
    return out;
}

Result<IndexFile> read_index_file(const toml::node& n, std::string_view where) {
    const Record r = TRY(Record::of(n, "struct IndexFile", INDEX_FILE_KEYS, 2));
    IndexFile out;
    out.file = TRY(required_string(r, 0, INDEX_FILE_KEYS, where));
    out.hash = TRY(required_string(r, 1, INDEX_FILE_KEYS, where));
    out.hash_format = TRY(optional_string(r, 2, INDEX_FILE_KEYS, where));
    if (const toml::node* m = r.get(3)) {
        const auto* b = m->as_boolean();
        if (b == nullptr)
            return fail(at(invalid_type(*m, "a boolean"), child_path(where, "metafile")));
        out.metafile = b->get();
    }
    return out;
}

Result<Side> read_side(const toml::node& n, std::string_view where) {
    std::string name;
    if (const auto* s = n.as_string()) {
        name = s->get();
    } else if (const auto* t = n.as_table(); t != nullptr && t->size() == 1) {
        name = std::string(t->begin()->first.str());
    } else {
        return fail(at(invalid_type(n, "string or table"), where));
    }
    if (name == "client") return Side::client;
    if (name == "server") return Side::server;
    if (name == "both") return Side::both;
    return fail(at(toml_error(fmt::format(
                       "unknown variant `{}`, expected one of `client`, `server`, `both`", name)),
                   where));
}

Result<MetaDownload> read_download(const toml::node& n, std::string_view where) {
    const Record r = TRY(Record::of(n, "struct MetaDownload", DOWNLOAD_KEYS, 0));
    MetaDownload out;
    out.url = TRY(optional_string(r, 0, DOWNLOAD_KEYS, where));
    out.hash_format = TRY(optional_string(r, 1, DOWNLOAD_KEYS, where));
    out.hash = TRY(optional_string(r, 2, DOWNLOAD_KEYS, where));
    out.mode = TRY(optional_string(r, 3, DOWNLOAD_KEYS, where));
    return out;
}

// The document's root table; a syntax error names its line and column.
Result<toml::table> parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return fail(toml_error(fmt::format("TOML parse error at line {}, column {}: {}", b.line,
                                           b.column, e.description())));
    } catch (const std::exception& e) {
        return fail(toml_error(fmt::format("TOML parse error: {}", e.what())));
    }
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string_view to_string(Side s) {
    switch (s) {
        case Side::client:
            return "client";
        case Side::server:
            return "server";
        case Side::both:
            return "both";
    }
    return "both";
}

std::string error_display(const TomlError& e) {
    return e.message;
}
std::string error_debug(const TomlError& e) {
    return fmt::format("TomlError({})", debug_quoted(e.message));
}

Result<PackToml> read_pack_toml(std::string_view text) {
    const toml::table root = TRY(parse(text));
    const Record r = TRY(Record::of(root, "struct PackToml", PACK_KEYS, 6));
    PackToml out;
    out.name = TRY(required_string(r, 0, PACK_KEYS, ""));
    out.author = TRY(optional_string(r, 1, PACK_KEYS, ""));
    out.version = TRY(optional_string(r, 2, PACK_KEYS, ""));
    out.pack_format = TRY(optional_string(r, 3, PACK_KEYS, ""));
    const toml::node* index = r.get(4);
    if (index == nullptr) return fail(missing("index"));
    out.index = TRY(read_index_ref(*index, "index"));
    const toml::node* versions = r.get(5);
    if (versions == nullptr) return fail(missing("versions"));
    out.versions = TRY(read_versions(*versions, "versions"));
    return out;
}

Result<IndexToml> read_index_toml(std::string_view text) {
    const toml::table root = TRY(parse(text));
    const Record r = TRY(Record::of(root, "struct IndexToml", INDEX_KEYS, 1));
    IndexToml out;
    out.hash_format = TRY(required_string(r, 0, INDEX_KEYS, ""));
    if (const toml::node* files = r.get(1)) {
        const auto* a = files->as_array();
        if (a == nullptr) return fail(at(invalid_type(*files, "a sequence"), "files"));
        out.files.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            out.files.push_back(TRY(read_index_file(*a->get(i), fmt::format("files[{}]", i))));
        }
    }
    return out;
}

Result<Metafile> read_metafile(std::string_view text) {
    const toml::table root = TRY(parse(text));
    const Record r = TRY(Record::of(root, "struct Metafile", METAFILE_KEYS, 4));
    Metafile out;
    out.name = TRY(required_string(r, 0, METAFILE_KEYS, ""));
    out.filename = TRY(required_string(r, 1, METAFILE_KEYS, ""));
    if (const toml::node* side = r.get(2)) out.side = TRY(read_side(*side, "side"));
    const toml::node* download = r.get(3);
    if (download == nullptr) return fail(missing("download"));
    out.download = TRY(read_download(*download, "download"));
    return out;
}

PackwizError PackwizError::curseforge_unsupported(std::string file) {
    return {Kind::CurseForgeUnsupported, std::move(file), {}};
}
PackwizError PackwizError::missing_download(std::string file) {
    return {Kind::MissingDownload, std::move(file), {}};
}
PackwizError PackwizError::unsupported_loader(std::string name) {
    return {Kind::UnsupportedLoader, std::move(name), {}};
}
PackwizError PackwizError::missing_minecraft_version() {
    return {Kind::MissingMinecraftVersion, {}, {}};
}
PackwizError PackwizError::index_hash_mismatch(std::string expected, std::string actual) {
    return {Kind::IndexHashMismatch, std::move(expected), std::move(actual)};
}
PackwizError PackwizError::unknown_hash_format(std::string text) {
    return {Kind::UnknownHashFormat, std::move(text), {}};
}
PackwizError PackwizError::duplicate_path(std::string path) {
    return {Kind::DuplicatePath, std::move(path), {}};
}

std::string error_display(const PackwizError& e) {
    using K = PackwizError::Kind;
    switch (e.kind) {
        case K::CurseForgeUnsupported:
            return fmt::format(
                "CurseForge metadata-only mod is not supported (no direct download URL): {}", e.a);
        case K::MissingDownload:
            return fmt::format("Metafile is missing a download URL or hash: {}", e.a);
        case K::UnsupportedLoader:
            return fmt::format("Unsupported loader in pack.toml: {}", e.a);
        case K::MissingMinecraftVersion:
            return "pack.toml lists no Minecraft version";
        case K::IndexHashMismatch:
            return fmt::format("index.toml hash mismatch (expected {}, got {})", e.a, e.b);
        case K::UnknownHashFormat:
            return fmt::format("Unknown hash format: {}", e.a);
        case K::DuplicatePath:
            return fmt::format("Duplicate install path in pack: {}", e.a);
    }
    return "packwiz error";
}

std::string error_debug(const PackwizError& e) {
    using K = PackwizError::Kind;
    switch (e.kind) {
        case K::CurseForgeUnsupported:
            return fmt::format("CurseForgeUnsupported {{ file: {} }}", debug_quoted(e.a));
        case K::MissingDownload:
            return fmt::format("MissingDownload {{ file: {} }}", debug_quoted(e.a));
        case K::UnsupportedLoader:
            return fmt::format("UnsupportedLoader {{ name: {} }}", debug_quoted(e.a));
        case K::MissingMinecraftVersion:
            return "MissingMinecraftVersion";
        case K::IndexHashMismatch:
            return fmt::format("IndexHashMismatch {{ expected: {}, actual: {} }}",
                               debug_quoted(e.a), debug_quoted(e.b));
        case K::UnknownHashFormat:
            return fmt::format("UnknownHashFormat({})", debug_quoted(e.a));
        case K::DuplicatePath:
            return fmt::format("DuplicatePath({})", debug_quoted(e.a));
    }
    return "PackwizError";
}

Result<files::HashAlgo> map_hash_format(std::string_view text) {
    if (text == "sha1") return files::HashAlgo::sha1;
    if (text == "sha256") return files::HashAlgo::sha256;
    if (text == "sha512") return files::HashAlgo::sha512;
    return fail(Error(PackwizError::unknown_hash_format(std::string(text))));
}

}  // namespace shared::packwiz::model
