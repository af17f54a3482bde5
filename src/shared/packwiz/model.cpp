/*
 * Reads pack.toml, the index and metafiles into typed records, and defines the errors of the
 * packwiz code. `read_document` parses the text and passes the root table to `read_value`, whose
 * overloads are chosen by the type of the target field. A record's overload walks its `fields`
 * table through `read_record`, which calls `read_value` again for each member, so nesting in the
 * document follows nesting in the types. Every call carries the value's place, and the reader that
 * finds a fault adds that place to the message once.
 */
#include "shared/packwiz/model.hpp"

#include <tuple>

#include <toml++/toml.h>

namespace shared::packwiz::model {

namespace {

Error toml_error(std::string message) {
    return Error(TomlError{std::move(message)});
}

// Serves error messages only: the kind of value found, set against the kind expected.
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
    // The root's place is empty, so a top-level key stands alone without a leading dot.
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

// Adds the place to a `TomlError` and returns any other error unchanged, as it does at the root,
// where there is no place to name. The result reads "invalid type: integer, expected a string for
// key `index.file`".
Error at(Error e, std::string_view where) {
    if (where.empty()) return e;
    const auto* t = e.get_if<TomlError>();
    if (t == nullptr) return e;
    return toml_error(fmt::format("{} for key `{}`", t->message, where));
}

// Names the field only; the caller adds the place of the record that lacks it, giving "missing
// field `hash` for key `index`".
Error missing(std::string_view key) {
    return toml_error(fmt::format("missing field `{}`", key));
}

// The value readers; `where` is the value's own place in the document.
Status read_value(const toml::node& n, std::string& out, std::string_view where);
Status read_value(const toml::node& n, bool& out, std::string_view where);
Status read_value(const toml::node& n, Side& out, std::string_view where);
Status read_value(const toml::node& n, std::map<std::string, std::string>& out,
                  std::string_view where);
// The readers call one another, for example a record holding a vector of records, and all are
// declared ahead of the first template. For standard types such as `std::string`,
// argument-dependent lookup would not find an overload declared later in this namespace.
template <class T>
Status read_value(const toml::node& n, std::optional<T>& out, std::string_view where);
template <class T>
Status read_value(const toml::node& n, std::vector<T>& out, std::string_view where);
template <record::Described R>
Status read_value(const toml::node& n, R& out, std::string_view where);

// A record may be given as a table, or as an array of its values in key order holding
// at least every position up to the last required one; an absent field that is not
// required keeps the value the record starts with.
template <class R, class... M>
Status read_record(const toml::node& n, const record::Table<R, M...>& t, R& out,
                   std::string_view where) {
    // At most one of the two is non-null; when neither is, the node cannot be a record.
    const auto* table_form = n.as_table();
    const auto* array_form = n.as_array();
    const std::string expected = fmt::format("struct {}", t.record);
    if (table_form == nullptr && array_form == nullptr) return fail(invalid_type(n, expected));
    // The minimum length comes from the last required field: with three fields of which the second
    // is the last required, two elements are enough. The message gives the full field count
    // instead.
    if (array_form != nullptr && array_form->size() < t.positions_required()) {
        return fail(toml_error(fmt::format("invalid length {}, expected {} with {} elements",
                                           array_form->size(), expected, sizeof...(M))));
    }
    // Holds the first failure; later fields see it and do nothing, because the fold below cannot
    // be left early.
    Status result;
    std::size_t position = 0;
    auto read_field = [&](const auto& f) {
        // Advanced before any return, since it is also the field's index in the array form.
        const std::size_t i = position++;
        if (!result) return;
        // Stays null when the table lacks the key or the array is too short. Lookup goes from
        // fields to the document, so keys the record does not describe are ignored without an
        // error.
        const toml::node* value = nullptr;
        if (table_form != nullptr)
            value = table_form->get(f.key);
        else if (i < array_form->size())
            value = array_form->get(i);
        if (value == nullptr) {
            // The place given is the record's, not the field's, because the field has none in the
            // document.
            if (f.need == record::Need::required) result = fail(at(missing(f.key), where));
            return;
        }
        // The member's type selects the overload; its reader gets the extended place and reports
        // it itself, so the error is not wrapped again here.
        result = read_value(*value, out.*f.member, child_path(where, f.key));
    };
    // A comma fold runs strictly left to right, so `position` follows the order of the field
    // table, which the array form depends on.
    std::apply([&](const auto&... f) { (read_field(f), ...); }, t.list);
    return result;
}

// Takes TOML strings only; a number or a boolean is refused and not converted to text.
Status read_value(const toml::node& n, std::string& out, std::string_view where) {
    const auto* s = n.as_string();
    if (s == nullptr) return fail(at(invalid_type(n, "a string"), where));
    out = s->get();
    return {};
}

Status read_value(const toml::node& n, bool& out, std::string_view where) {
    const auto* b = n.as_boolean();
    if (b == nullptr) return fail(at(invalid_type(n, "a boolean"), where));
    out = b->get();
    return {};
}

// Accepts a plain string or a table with exactly one key, whose key is the name and whose value is
// ignored: "both" and { both = {} } read the same.
Status read_value(const toml::node& n, Side& out, std::string_view where) {
    std::string name;
    if (const auto* s = n.as_string()) {
        name = s->get();
    } else if (const auto* t = n.as_table(); t != nullptr && t->size() == 1) {
        name = std::string(t->begin()->first.str());
    } else {
        return fail(at(invalid_type(n, "string or table"), where));
    }
    // The comparison is exact, so "Client" is an unknown variant.
    if (name == "client") {
        out = Side::client;
    } else if (name == "server") {
        out = Side::server;
    } else if (name == "both") {
        out = Side::both;
    } else {
        return fail(
            at(toml_error(fmt::format(
                   "unknown variant `{}`, expected one of `client`, `server`, `both`", name)),
               where));
    }
    return {};
}

Status read_value(const toml::node& n, std::map<std::string, std::string>& out,
                  std::string_view where) {
    const auto* t = n.as_table();
    if (t == nullptr) return fail(at(invalid_type(n, "a map"), where));
    // Earlier content is dropped first, so the map holds only what the document gives. A failure
    // below leaves it partly filled, which does no harm because the error ends the read of the
    // whole document.
    out.clear();
    for (const auto& [key, value] : *t) {
        std::string s;
        TRY(read_value(value, s, child_path(where, key.str())));
        // Keys in a TOML table are unique, so each insertion takes effect.
        out.emplace(std::string(key.str()), std::move(s));
    }
    return {};
}

template <class T>
Status read_value(const toml::node& n, std::vector<T>& out, std::string_view where) {
    const auto* a = n.as_array();
    if (a == nullptr) return fail(at(invalid_type(n, "a sequence"), where));
    out.clear();
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        // A fresh item for each element, so an optional field absent from one entry does not
        // inherit the value of the entry before.
        T item{};
        // The index joins the place, so a fault inside the third file is reported at "files[2]"
        // followed by its key.
        TRY(read_value(*a->get(i), item, fmt::format("{}[{}]", where, i)));
        out.push_back(std::move(item));
    }
    return {};
}

template <class T>
Status read_value(const toml::node& n, std::optional<T>& out, std::string_view where) {
    // Reads into a separate value, so `out` changes only on success. An absent field never gets
    // here, as `read_record` skips it, and the optional stays empty.
    T value{};
    TRY(read_value(n, value, where));
    out = std::move(value);
    return {};
}

template <record::Described R>
Status read_value(const toml::node& n, R& out, std::string_view where) {
    return read_record(n, R::fields, out, where);
}

// The document's root table; a syntax error names its line and column.
Result<toml::table> parse(std::string_view text) {
    // The TOML library reports errors by throwing; they are turned into a `Result` here so that no
    // exception leaves the readers. `parse_error` must be caught first, because it derives from
    // `std::exception` and would otherwise lose its position.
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

// Escapes quotes and backslashes, so the end of the quoted text in a debug form is unambiguous.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

template <record::Described R>
Result<R> read_document(std::string_view text) {
    // The parsed table must outlive the read below, which walks it by reference; the finished
    // record owns copies of its strings.
    const toml::table root = TRY(parse(text));
    R out;
    // The empty place marks the root, so messages name top-level fields without a prefix.
    TRY(read_value(root, out, ""));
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
    // Only a value outside the enum gets here.
    return "both";
}

std::string error_display(const TomlError& e) {
    return e.message;
}
std::string error_debug(const TomlError& e) {
    return fmt::format("TomlError({})", debug_quoted(e.message));
}

Result<PackToml> read_pack_toml(std::string_view text) {
    return read_document<PackToml>(text);
}

Result<IndexToml> read_index_toml(std::string_view text) {
    return read_document<IndexToml>(text);
}

Result<Metafile> read_metafile(std::string_view text) {
    return read_document<Metafile>(text);
}

// These factories decide what `a` and `b` hold for each kind; `b` is used only by a hash mismatch,
// as the actual digest. `error_display` and `error_debug` read the fields by the same convention,
// so a new kind must be added in all three places.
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

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind without a message.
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

// Labels each stored text by its meaning for that kind, since `a` is a file, a loader name, a
// digest, a format or a path.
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

// Matches exact lower-case names, so "SHA256" or "md5" is an error. An unknown format stops the
// build, since no digest could be computed to compare with the pack's.
Result<files::HashAlgo> map_hash_format(std::string_view text) {
    if (text == "sha1") return files::HashAlgo::sha1;
    if (text == "sha256") return files::HashAlgo::sha256;
    if (text == "sha512") return files::HashAlgo::sha512;
    return fail(Error(PackwizError::unknown_hash_format(std::string(text))));
}

}  // namespace shared::packwiz::model
