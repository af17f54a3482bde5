#include "shared/version/asset_metadata.hpp"

#include <nlohmann/json.hpp>

#include "shared/base/file_io.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

namespace shared::version::asset_metadata {

namespace fs = std::filesystem;

namespace {

// The hash becomes a directory name (its first two bytes) and a file name: the path
// "prefix/hash" below the objects directory, or none.
std::optional<std::string> object_rel_path(std::string_view h) {
    if (h.size() < 2) return std::nullopt;
    // The third byte must start a character, or the prefix would cut one in half.
    if (h.size() > 2 && (static_cast<unsigned char>(h[2]) & 0xC0) == 0x80) return std::nullopt;
    if (h.find('\\') != std::string_view::npos || !paths::is_plain_component(h))
        return std::nullopt;
    std::string rel = fmt::format("{}/{}", h.substr(0, 2), h);
    if (!paths::is_plain_relative(rel)) return std::nullopt;
    return rel;
}

}  // namespace

files::CheckEntry ObjectFile::check_entry(std::string_view base_url, bool check_hash) const {
    files::CheckEntry e;
    e.url = fmt::format("{}/{}", base_url, rel());
    e.path = fs::path(path);
    e.hash = object->hash;
    e.algo = files::HashAlgo::sha1;
    e.size = object->size;
    e.trust_present = !check_hash;
    return e;
}

Result<std::vector<ObjectFile>> AssetsMetadata::get_object_files(const fs::path& assets_dir) const {
    std::vector<ObjectFile> out;
    out.reserve(objects.size());
    // "objects/" and a relative path of two plain components: the text is the path,
    // parsed once, where joining piece by piece would parse it again at each step.
    const std::string objects_dir = (assets_dir / "objects").native() + "/";
    for (const auto& [name, object] : objects) {
        const auto rel = object_rel_path(object.hash);
        if (!rel) return fail(InvalidAssetHash{object.hash});
        out.push_back(ObjectFile{objects_dir + *rel, objects_dir.size(), &object});
    }
    return out;
}

Result<std::vector<files::CheckEntry>> AssetsMetadata::get_check_entries(const fs::path& assets_dir,
                                                                         std::string_view base_url,
                                                                         bool check_hash) const {
    const std::vector<ObjectFile> object_files = TRY(get_object_files(assets_dir));
    std::vector<files::CheckEntry> out;
    out.reserve(object_files.size());
    for (const ObjectFile& f : object_files) out.push_back(f.check_entry(base_url, check_hash));
    return out;
}

namespace {

// Reads an index of the usual form straight into its objects: a top-level map whose
// "objects" map names one map per asset, with only plain values beside. The general
// reader builds the whole tree first, which is most of the time a sync in place spends
// on the index. Anything else (an array, a nested value, a repeated "objects" or
// "hash", a value of another type, a syntax error) gives up, and the general reader
// reads the text again, with its own result and errors; for a document of the usual
// form both give the same objects.
class IndexReader {
  public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return value(nullptr, std::nullopt); }
    bool boolean(bool) { return value(nullptr, std::nullopt); }
    bool number_integer(std::int64_t n) {
        return value(nullptr, n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n))
                                     : std::nullopt);
    }
    bool number_unsigned(std::uint64_t n) { return value(nullptr, n); }
    bool number_float(double, const std::string&) { return value(nullptr, std::nullopt); }
    bool string(std::string& s) { return value(&s, std::nullopt); }
    bool binary(binary_t&) { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool start_object(std::size_t) {
        if (depth_ == 0 || (depth_ == 1 && key_ == Key::objects) || depth_ == 2) {
            if (depth_ == 1) {
                if (objects_seen_) return false;
                objects_seen_ = true;
            }
            if (depth_ == 2) {
                object_ = {};
                hash_seen_ = false;
                sizes_seen_ = 0;
                size_.reset();
            }
            ++depth_;
            return true;
        }
        return false;
    }
    bool key(std::string& k) {
        if (depth_ == 1) {
            key_ = k == "objects" ? Key::objects : Key::other;
        } else if (depth_ == 2) {
            name_ = std::move(k);
        } else {
            key_ = k == "hash" ? Key::hash : k == "size" ? Key::size : Key::other;
            if (key_ == Key::hash && hash_seen_) return false;
        }
        return true;
    }
    bool end_object() {
        if (depth_ == 3) {
            if (!hash_seen_) return false;
            // As the general reader takes the size: one "size" key with a count.
            object_.size = sizes_seen_ == 1 ? size_ : std::nullopt;
            out.objects.insert_or_assign(std::move(name_), std::move(object_));
        } else if (depth_ == 1) {
            if (!objects_seen_) return false;
            done = true;
        }
        --depth_;
        return true;
    }

    AssetsMetadata out;
    bool done = false;

  private:
    enum class Key { objects, hash, size, other };

    bool value(std::string* s, std::optional<std::uint64_t> count) {
        if (depth_ == 1) return key_ != Key::objects;
        if (depth_ != 3) return false;
        if (key_ == Key::hash) {
            if (s == nullptr) return false;
            object_.hash = std::move(*s);
            hash_seen_ = true;
        } else if (key_ == Key::size) {
            ++sizes_seen_;
            if (count) size_ = count;
        }
        return true;
    }

    int depth_ = 0;
    Key key_ = Key::other;
    bool objects_seen_ = false;
    std::string name_;
    ObjectData object_;
    bool hash_seen_ = false;
    int sizes_seen_ = 0;
    std::optional<std::uint64_t> size_;
};

std::optional<AssetsMetadata> read_usual_index(std::string_view text) {
    // The general reader's own refusals: a byte order mark, a NUL byte.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    IndexReader reader;
    try {
        if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                       nlohmann::json::input_format_t::json, true) ||
            !reader.done)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.out);
}

}  // namespace

Result<AssetsMetadata> AssetsMetadata::read_local(const fs::path& assets_dir, std::string_view id) {
    // Refuses a bad id before anything is touched, then creates the indexes directory.
    const fs::path file =
        TRY(runtime::run_blocking([&] { return paths::get_asset_index_path(assets_dir, id); }));
    std::string text = TRY(runtime::run_blocking([&] { return files::read_regular_file(file); }));
    if (auto usual = read_usual_index(text)) return std::move(*usual);
    return json::from_str<AssetsMetadata>(text);
}

Status read_json(const json::Value& v, ObjectData& out) {
    TRY(json::read_record(v, ObjectData::fields, out));
    out.size = version_metadata::read_size_hint(v);
    return {};
}

std::string error_display(const InvalidAssetHash& e) {
    return fmt::format("Invalid asset object hash {:?}", e.hash);
}
std::string error_debug(const InvalidAssetHash& e) {
    return fmt::format("InvalidAssetHash({:?})", e.hash);
}

}  // namespace shared::version::asset_metadata
