/*
 * Keeps accounts across runs in two places: a JSON file says who they are, and a credential store
 * holds their tokens. Loading reads the file, fetches the tokens in one batch and moves those
 * found under an older name or in a left-over file. Saving stores changed tokens first and then
 * writes the file, which leaves out tokens the store has taken. in_store_ and on_disk_ mirror what
 * was last confirmed in each place, so a failed write is tried again by the next save. Records
 * that could not be loaded wait in kept_ and are written back unchanged.
 */
#include "launcher/auth/auth_storage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "launcher/config/build_config.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/json.hpp"
#include "shared/base/record.hpp"
#include "shared/base/siphash.hpp"
#include "shared/base/text.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::auth::auth_storage {

namespace fs = std::filesystem;
namespace json = shared::json;
namespace record = shared::record;
namespace evm = shared::version::extra_version_metadata;
using shared::platform::CredentialStore;

namespace {

std::shared_ptr<spdlog::logger> storage_log() {
    return shared::logs::get("launcher::auth::auth_storage");
}

// Lies in the launcher directory. It stands in for the platform's store when that does not open,
// and is searched for left-over items when it does.
constexpr std::string_view CREDENTIAL_FILE = "credentials.json";

// Tokens are written only where a record holds them inline.
constexpr auto STORED_RECORD_FIELDS = record::table(
    "AuthData", record::required("user_info", &StoredRecord::user_info),
    record::optional("access_token", &StoredRecord::access_token, record::Unset::omitted),
    record::optional("refresh_token", &StoredRecord::refresh_token, record::Unset::omitted));

// The secret of a credential item.
constexpr auto TOKEN_FIELDS =
    record::table("credential", record::required("access_token", &AuthData::access_token),
                  record::optional("refresh_token", &AuthData::refresh_token));

// A map level of the file: every key once.
template <class F>
shared::Status read_unique_map(const json::Value& v, F&& each) {
    const json::Object* o = v.object();
    if (!o) return shared::fail(json::invalid_type(v, "a map"));
    std::set<std::string_view> seen;
    for (const auto& [key, item] : *o) {
        // The views point into the keys of the parsed object, which outlives this loop. A repeated
        // key fails the whole document instead of letting one of two accounts win unnoticed.
        if (!seen.insert(key).second)
            return shared::fail(json::json_error(fmt::format("duplicate key `{}`", key)));
        TRY(each(key, item));
    }
    return {};
}

// Beside the file, under a name no earlier copy holds.
fs::path backup_path(const fs::path& file) {
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = file;
        candidate += i == 0 ? std::string(".bak") : fmt::format(".bak.{}", i);
        // symlink_status does not follow links, so a dangling link counts as a taken name too.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    // Reached once .bak and .bak.1 to .bak.99 are all taken: the first name is then given out
    // again.
    fs::path last = file;
    last += ".bak";
    return last;
}

// The stored text, or none (missing: silently; unusable: a copy is kept aside so the
// next save cannot wipe accounts that are still in it).
std::optional<RecordMap> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;

    std::optional<shared::Error> problem;
    auto text = shared::files::read_regular_file(path);
    if (!text) {
        problem = std::move(text).error();
    } else if (!shared::text::is_valid_utf8(*text)) {
        problem = shared::Error::message("stream did not contain valid UTF-8");
    } else {
        auto records = parse_auth_data(*text);
        if (records) return std::move(*records);
        problem = std::move(records).error();  // parse errors never quote the input
    }

    // The copy may hold inline tokens: it is as private as the file itself.
    const fs::path backup = backup_path(path);
    // Text that was read is written out from memory as a private file. When reading itself failed
    // there is no text, and the file system is asked to copy the file instead. Either way the
    // original stays in place until a save replaces it.
    std::optional<std::string> not_copied;
    if (text) {
        if (auto copied = shared::files::write_private_file_atomic(backup, *text); !copied)
            not_copied = copied.error().display();
    } else if (fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec); ec) {
        not_copied = ec.message();
    }
    if (not_copied)
        storage_log()->warn(
            "Unusable auth_data.json ({}), starting with no accounts; could not copy it "
            "aside: {}",
            problem->display(), *not_copied);
    else
        storage_log()->warn(
            "Unusable auth_data.json ({}), starting with no accounts; kept a copy in {}",
            problem->display(), backup.string());
    return std::nullopt;
}

// Removes one account and, with the last account of a backend, the backend's entry too, so no
// empty inner map is left behind. An unknown id or name changes nothing.
template <class M>
void erase_nested(M& map, std::string_view id, std::string_view username) {
    auto outer = map.find(id);
    if (outer == map.end()) return;
    auto inner = outer->second.find(username);
    if (inner != outer->second.end()) outer->second.erase(inner);
    if (outer->second.empty()) map.erase(outer);
}

// Points at the value inside the map, or is null when either level lacks the key. The return type
// follows the map's constness, so the same lookup serves the const getters and the updates in
// save.
template <class M>
auto find_nested(M& map, std::string_view id, std::string_view username)
    -> decltype(&map.begin()->second.begin()->second) {
    auto outer = map.find(id);
    if (outer == map.end()) return nullptr;
    auto inner = outer->second.find(username);
    if (inner == outer->second.end()) return nullptr;
    return &inner->second;
}

// One record of the file being written: an account's identity alone, or a record as it
// stands.
struct FileRecord {
    // Both views borrow from the keys of the maps the list was built from, so those entries must
    // stay in place while the list is in use.
    std::string_view id;
    std::string_view username;
    // One of the two pointers is set. With an identity the record is written without tokens;
    // otherwise the record pointed to is written, with the tokens it holds.
    const UserInfo* identity = nullptr;
    const StoredRecord* record = nullptr;
};

// Has to agree with the order in which the maps iterate: save merges two lists by it and then
// walks on_disk_ beside the result.
bool key_before(const FileRecord& a, const FileRecord& b) {
    return std::tie(a.id, a.username) < std::tie(b.id, b.username);
}

// The file's text for records in order of id, then name.
std::string records_text(const std::vector<FileRecord>& records) {
    std::string out;
    out.reserve(records.size() * 96 + 2);
    out += '{';
    bool open = false;
    std::string_view id;
    for (const FileRecord& r : records) {
        // Neighbours with the same id share one object: a/x, a/y, b/z become
        // {"a":{"x":…,"y":…},"b":{"z":…}}. Out of order, an id would be opened twice, and
        // parse_auth_data refuses such a file for its duplicate key.
        if (open && r.id == id) {
            out += ',';
        } else {
            if (open) out += "},";
            json::append_compact_text(out, r.id);
            out += ":{";
            open = true;
            id = r.id;
        }
        json::append_compact_text(out, r.username);
        out += ':';
        // A copy, because the refresh token may be dropped below and the record in the caller's
        // map must stay as it is.
        StoredRecord rec =
            r.identity ? StoredRecord{*r.identity, std::nullopt, std::nullopt} : *r.record;
        // A refresh token is only kept inline beside its access token.
        if (!rec.access_token) rec.refresh_token.reset();
        json::append_compact(out, json::write_record(STORED_RECORD_FIELDS, rec));
    }
    if (open) out += '}';
    out += '}';
    return out;
}

}  // namespace

// Builds the two levels, backend id and then player name, with the same duplicate check on each.
// The first bad record fails the whole text. The name inside a record is not compared with its key
// here; load does that.
shared::Result<RecordMap> parse_auth_data(std::string_view text) {
    json::Value doc = TRY(json::parse(text));
    RecordMap out;
    TRY(read_unique_map(
        doc, [&](std::string_view id, const json::Value& accounts) -> shared::Status {
            auto& inner = out[std::string(id)];
            return read_unique_map(
                accounts, [&](std::string_view username, const json::Value& rec) -> shared::Status {
                    StoredRecord r;
                    TRY(json::read_record(rec, STORED_RECORD_FIELDS, r));
                    inner.emplace(std::string(username), std::move(r));
                    return shared::Status{};
                });
        }));
    return out;
}

// Takes the records in map order, which is the order records_text needs. No records give "{}".
std::string serialize_auth_data(const RecordMap& records) {
    std::vector<FileRecord> list;
    for (const auto& [id, accounts] : records)
        for (const auto& [username, rec] : accounts) list.push_back({id, username, nullptr, &rec});
    return records_text(list);
}

// The reads, writes and removals of items here all go under this one service name; under another
// name, items stored earlier would not be found.
std::string credential_service() {
    return std::string(config::build_config::LAUNCHER_NAME);
}

namespace {

// A JSON pair: no key or name can make two accounts share an item.
std::string account_text(std::string backend, std::string_view username) {
    // Joined with a plain colon, backend "a:b" with player "c" and backend "a" with player "b:c"
    // would both read "a:b:c". As arrays they stay ["a:b","c"] and ["a","b:c"].
    json::Out pair = json::Out::array();
    pair.push_back(std::move(backend));
    pair.push_back(std::string(username));
    return json::dump_compact(pair);
}

// Whether the account's item has moved from the legacy account text.
bool keyed_apart(std::string_view backend_id) {
    // False means the legacy and the current account text are the same. Such an item must not be
    // treated as legacy, or retiring it would delete the tokens in use.
    return credential_backend_key(backend_id) != backend_id;
}

}  // namespace

// Ids that begin with "elyby" are replaced by a hash of the whole id, padded to 16 digits: a hash
// of 0x1F gives "elyby #000000000000001F". Other ids pass unchanged. The result names stored
// items, so the hash and the format must stay the same between runs.
std::string credential_backend_key(std::string_view backend_id) {
    // Item attributes are not secret (the keychain and the Secret Service show them,
    // the file store writes them as keys): the client secret in an Ely.by id stays out.
    if (!backend_id.starts_with("elyby")) return std::string(backend_id);
    return fmt::format("elyby #{:016X}", shared::siphash::hash_text(backend_id));
}

std::string credential_account(std::string_view backend_id, std::string_view username) {
    return account_text(credential_backend_key(backend_id), username);
}

std::string legacy_credential_account(std::string_view backend_id, std::string_view username) {
    return account_text(std::string(backend_id), username);
}

std::string encode_tokens(const AuthData& data) {
    return json::dump_compact(json::write_record(TOKEN_FIELDS, data));
}

// Reverses encode_tokens. A secret that is not JSON or has no access token is an error, while the
// refresh token may be absent.
shared::Result<std::pair<std::string, std::optional<std::string>>> decode_tokens(
    std::string_view secret) {
    json::Value v = TRY(json::parse(secret));
    AuthData tokens;
    TRY(json::read_record(v, TOKEN_FIELDS, tokens));
    return std::pair{std::move(tokens.access_token), std::move(tokens.refresh_token)};
}

shared::Result<AuthStorage> AuthStorage::load(const config::Config& config) {
    const fs::path dir = TRY(config.get_launcher_dir());
    const fs::path file = dir / CREDENTIAL_FILE;
    CredentialStores stores;
    // A damaged file would fail every sign-in of every later run: it is kept aside and a
    // fresh one started, and the accounts whose tokens it held keep their records.
    std::optional<fs::path> set_aside;
    // Comes before either branch below opens the file, so neither store is built on a damaged one.
    // A failed check is only logged and loading goes on.
    if (auto aside = shared::platform::set_aside_unusable_file(file); !aside) {
        storage_log()->warn("Could not check the credential file: {}", aside.error().display());
    } else if (*aside) {
        storage_log()->warn(
            "Unusable credential file {}, moved to {}; a fresh one is started, and the "
            "accounts whose tokens it held sign in again",
            file.string(), (*aside)->string());
        set_aside = std::move(*aside);
        // The items may be gone because their file was moved away, so a missing item must not make
        // load drop the account's record.
        stores.missing_items_kept = true;
    }
    if (auto system = shared::platform::open_system_store()) {
        stores.store = std::move(*system);
        std::error_code ec;
        // Opened as a second store only when the file exists; otherwise left_over stays null and
        // the steps for left-over items are skipped.
        if (fs::exists(fs::symlink_status(file, ec)))
            stores.left_over = shared::platform::open_file_store(file);
    } else {
        // Not answering now is not having no items: the accounts stay.
        stores.store = shared::platform::open_stand_in_store(file, system.error());
        stores.missing_items_kept = true;
    }
    auto storage = TRY(load(config, std::move(stores)));
    // Set last, because the inner load builds a new storage and knows nothing of the file moved
    // aside.
    storage.credential_file_set_aside_ = std::move(set_aside);
    return storage;
}

// Loads with one given store and no left-over file. An account whose item this store reports as
// missing is not loaded, and the next save leaves it out of the file.
shared::Result<AuthStorage> AuthStorage::load(const config::Config& config,
                                              std::shared_ptr<CredentialStore> store) {
    return load(config,
                CredentialStores{
                    .store = std::move(store), .missing_items_kept = false, .left_over = nullptr});
}

shared::Result<AuthStorage> AuthStorage::load(const config::Config& config,
                                              CredentialStores stores) {
    const fs::path dir = TRY(config.get_launcher_dir());
    const fs::path path = TRY(shared::paths::get_auth_data_path(dir));
    AuthStorage storage(std::move(stores.store));
    storage.left_over_ = std::move(stores.left_over);

    std::optional<RecordMap> records = read_file(path);
    // A missing or unusable file gives an empty storage that can still save; on_disk_ stays empty
    // with it.
    if (!records) return storage;
    // Copied before records are sorted into loaded and kept. save falls back on this copy for an
    // account whose new tokens cannot be stored.
    storage.on_disk_ = *records;

    // Every item the records need, read in one go: with thousands of accounts one
    // read each would hold the first frame for seconds.
    std::vector<std::string> wanted;
    for (const auto& [id, accounts] : *records)
        for (const auto& [username, rec] : accounts) {
            // These records are kept unloaded further down, so their items are not asked for.
            if (rec.user_info.username != username) continue;
            if (!rec.access_token) wanted.push_back(credential_account(id, username));
            // Asked for even beside inline tokens, to learn whether an old item is there to
            // remove. An "elyby" record thus needs two items without inline tokens and one with
            // them; other backends need one or none.
            if (keyed_apart(id)) wanted.push_back(legacy_credential_account(id, username));
        }
    std::vector<shared::Result<std::optional<std::string>>> read =
        wanted.empty() ? decltype(read){} : storage.store_->read_many(credential_service(), wanted);
    // Keys and pointers borrow from wanted and read, so neither may change from here on. An item
    // beyond a short answer is not entered and later counts as unread, which keeps its account,
    // and not as missing, which could drop it.
    std::map<std::string_view, const shared::Result<std::optional<std::string>>*> item;
    for (std::size_t i = 0; i < wanted.size() && i < read.size(); ++i) item[wanted[i]] = &read[i];
    const auto item_of = [&](const std::string& account) {
        auto it = item.find(account);
        return it == item.end() ? shared::Result<std::optional<std::string>>(
                                      shared::fail("credential item not read"))
                                : *it->second;
    };
    // The items the stand-in file kept while the platform's store did not answer: they
    // were written after the store's own, so they count first.
    std::map<std::string, std::string, std::less<>> left_over;
    if (storage.left_over_ && !wanted.empty()) {
        const auto got = storage.left_over_->read_many(credential_service(), wanted);
        for (std::size_t i = 0; i < wanted.size() && i < got.size(); ++i) {
            if (!got[i]) {
                storage_log()->warn(
                    "Could not read the credential file left from a run without the {} "
                    "credential store: {}",
                    storage.store_->kind(), got[i].error().display());
                break;
            }
            // An item the file does not hold is left out, so for that account the platform store's
            // own answer counts.
            if (*got[i]) left_over.emplace(wanted[i], **got[i]);
        }
    }

    std::vector<CredentialStore::Change> moves;
    std::vector<Key> moved_keys;
    for (auto& [id, accounts] : *records) {
        for (auto& [username, rec] : accounts) {
            if (rec.user_info.username != username) {
                storage_log()->warn("Account record {} ({}) names the player {}; left as it is",
                                    username, evm::loggable_id(id), rec.user_info.username);
                // Kept by its file key, so save writes it back untouched unless an account under
                // that same key signs in or is deleted.
                storage.kept_[id].emplace(username, rec);
                continue;
            }
            const Key key{id, username};
            AuthData data{.access_token = {}, .refresh_token = {}, .user_info = rec.user_info};
            const bool moved = keyed_apart(id);
            std::optional<shared::Result<std::optional<std::string>>> legacy;
            // Has three layers: unset when the id has no separate legacy text, an error when the
            // read failed, and an empty optional when the store answered that there is no such
            // item.
            if (moved) legacy = item_of(legacy_credential_account(id, username));
            // Unknown counts as there: removing an item that is not there does no harm.
            const bool legacy_there = legacy && (!*legacy || **legacy);
            // Inline tokens win over whatever the store holds. They are not entered in in_store_,
            // so the next save writes them to the store, and the file drops them once that has
            // worked.
            if (rec.access_token) {
                data.access_token = *rec.access_token;
                data.refresh_token = rec.refresh_token;
                // A legacy item may stand beside inline tokens; it goes once the first
                // save has stored them.
                if (legacy_there) storage.legacy_items_.insert(key);
            } else {
                const std::string account = credential_account(id, username);
                auto secret = item_of(account);
                bool from_legacy = false;
                bool from_left_over = false;
                // The order is left-over file, current item, legacy item. The left-over one counts
                // even when the store's own read failed. The legacy one is tried only when the
                // store answered that the current item is missing; a failed read stays an error,
                // so the record is kept.
                if (auto l = left_over.find(account); l != left_over.end()) {
                    secret = std::optional<std::string>(l->second);
                    from_left_over = true;
                } else if (secret && !*secret && legacy) {
                    secret = *legacy;
                    from_legacy = secret && *secret;
                }
                if (!secret) {
                    storage_log()->warn(
                        "Could not read the tokens of account {} ({}) from the {} "
                        "credential store: {}",
                        username, evm::loggable_id(id), storage.store_->kind(),
                        secret.error().display());
                    // A failed read says nothing about whether the tokens exist, so the record
                    // stays in the file for a later run to try again.
                    storage.kept_[id].emplace(username, rec);
                    continue;
                }
                // Skipping here leaves the account in neither stored_auth_data_ nor kept_, which
                // is what removes it from the file at the next save.
                if (!*secret) {
                    // Missing from a store that answers: the user adds the account again.
                    if (!stores.missing_items_kept) continue;
                    storage_log()->warn(
                        "No tokens of account {} ({}) in the {} credential store; "
                        "its record is kept until it signs in again",
                        username, evm::loggable_id(id), storage.store_->kind());
                    storage.kept_[id].emplace(username, rec);
                    continue;
                }
                auto tokens = decode_tokens(**secret);
                if (!tokens) {
                    storage_log()->warn("Unreadable credential item of account {} ({})", username,
                                        evm::loggable_id(id));
                    continue;
                }
                data.access_token = std::move(tokens->first);
                data.refresh_token = std::move(tokens->second);
                if (from_left_over) storage.left_over_items_.insert(key);
                if (from_legacy || from_left_over) {
                    // Moved, not copied: the old item goes only once the new one holds
                    // the tokens.
                    moves.push_back({account, **secret});
                    moved_keys.push_back(key);
                } else {
                    // Marks the tokens as already held, so save does not write them again until
                    // they change.
                    storage.in_store_[id][username] = {data.access_token, data.refresh_token};
                }
                if (legacy_there) storage.legacy_items_.insert(key);
            }
            storage.stored_auth_data_[id].emplace(username, std::move(data));
        }
    }

    // moves and moved_keys run in parallel: the answer at index i belongs to the key at index i.
    // When a move fails, the account stays loaded but gets no entry in in_store_, so its old item
    // is kept and the next save writes the tokens again.
    if (!moves.empty()) {
        const std::vector<shared::Status> written =
            storage.store_->apply(credential_service(), moves);
        for (std::size_t i = 0; i < moved_keys.size(); ++i) {
            const auto& [id, username] = moved_keys[i];
            if (i < written.size() && written[i]) {
                if (const AuthData* d = find_nested(storage.stored_auth_data_, id, username))
                    storage.in_store_[id][username] = {d->access_token, d->refresh_token};
                continue;
            }
            storage_log()->warn(
                "Could not move the tokens of account {} ({}) in the {} credential store: {}",
                username, evm::loggable_id(id), storage.store_->kind(),
                i < written.size() ? written[i].error().display() : std::string("no answer"));
        }
    }
    // Must follow the moves: it removes old items only for accounts that in_store_ lists by now.
    storage.retire_legacy_items();
    return storage;
}

void AuthStorage::save(const config::Config& config) {
    // Only the items whose tokens changed are written: a sign-in among thousands of
    // accounts writes one. The tokens are compared as they are, since encoding every
    // account's would cost more than the rest of the save.
    std::vector<CredentialStore::Change> changes;
    // The pointers lead into stored_auth_data_, which this method does not change.
    std::vector<std::pair<Key, const AuthData*>> changed;
    for (const auto& [id, accounts] : stored_auth_data_) {
        for (const auto& [username, data] : accounts) {
            const Tokens* held = find_nested(in_store_, id, username);
            if (held && held->first == data.access_token && held->second == data.refresh_token)
                continue;
            changes.push_back({credential_account(id, username), encode_tokens(data)});
            changed.emplace_back(Key{id, username}, &data);
        }
    }
    const std::vector<shared::Status> written = changes.empty()
                                                    ? std::vector<shared::Status>{}
                                                    : store_->apply(credential_service(), changes);
    // The views borrow from the keys in changed, which lives to the end of the method.
    std::set<std::pair<std::string_view, std::string_view>> failed;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const auto& [key, data] = changed[i];
        const auto& [id, username] = key;
        if (i < written.size() && written[i]) {
            // Updated only on success. After a failure the old entry, or none, still differs from
            // the account's tokens, and that difference makes the next save try again.
            in_store_[id][username] = {data->access_token, data->refresh_token};
            continue;
        }
        storage_log()->warn(
            "Could not store the tokens of account {} ({}) in the {} credential "
            "store: {}",
            username, evm::loggable_id(id), store_->kind(),
            i < written.size() ? written[i].error().display() : std::string("no answer"));
        failed.emplace(id, username);
    }
    // Runs right after the tokens are stored, so an old item made needless by this save goes now
    // and not at the next one.
    retire_legacy_items();

    // The file: every account's identity, but the record it had where its tokens could not
    // be stored; and the records kept without loading.
    std::vector<FileRecord> records;
    for (const auto& [id, accounts] : stored_auth_data_) {
        for (const auto& [username, data] : accounts) {
            if (!failed.contains({id, username})) {
                records.push_back({id, username, &data.user_info, nullptr});
                continue;
            }
            const StoredRecord* before = find_nested(on_disk_, id, username);
            if (!before) before = find_nested(kept_, id, username);
            // A new account whose tokens were not stored has no earlier record and is left out of
            // the file. It stays usable in memory, and a later save can still add it.
            if (before) records.push_back({id, username, nullptr, before});
        }
    }
    // Marks where the kept records begin. Each part is in key order by itself, and merging them
    // gives the single order that records_text and the walk at the end rely on. An account found
    // in both is written from the loaded side.
    const std::ptrdiff_t loaded = static_cast<std::ptrdiff_t>(records.size());
    for (const auto& [id, accounts] : kept_)
        for (const auto& [username, rec] : accounts)
            if (!find_nested(stored_auth_data_, id, username))
                records.push_back({id, username, nullptr, &rec});
    std::inplace_merge(records.begin(), records.begin() + loaded, records.end(), key_before);

    auto dir = config.get_launcher_dir();
    auto path = dir ? shared::paths::get_auth_data_path(*dir)
                    : shared::Result<fs::path>(shared::fail(dir.error()));
    // The tokens may already be in the store by now; only the file is skipped, and on_disk_ still
    // describes the old one.
    if (!path) {
        storage_log()->warn("Could not save the accounts: {}", path.error().display());
        return;
    }
    // The write is atomic, so a failure leaves the earlier file whole, and returning before
    // on_disk_ is touched keeps the two in agreement.
    if (auto written_file = shared::files::write_private_file_atomic(*path, records_text(records));
        !written_file) {
        storage_log()->warn("Could not save the accounts to {}: {}", path->string(),
                            written_file.error().display());
        return;
    }

    // on_disk_ becomes what the file holds now, changing only the records that differ.
    for (const FileRecord& r : records) {
        StoredRecord* slot = find_nested(on_disk_, r.id, r.username);
        if (slot && r.identity && slot->user_info == *r.identity && !slot->access_token &&
            !slot->refresh_token)
            continue;
        // After a failed token write the record can point at this very slot, taken from on_disk_
        // above, so there is nothing to copy.
        if (slot && slot == r.record) continue;
        StoredRecord now =
            r.identity ? StoredRecord{*r.identity, std::nullopt, std::nullopt} : *r.record;
        if (slot)
            *slot = std::move(now);
        else
            on_disk_[std::string(r.id)].emplace(std::string(r.username), std::move(now));
    }
    // Both sides are in key order, so next only moves forward and one pass is enough. With a/x and
    // b/z written and a/x, a/y, b/z in on_disk_, next has moved on to b/z when a/y is looked at,
    // so a/y is erased.
    auto next = records.begin();
    for (auto outer = on_disk_.begin(); outer != on_disk_.end();) {
        auto& accounts = outer->second;
        for (auto it = accounts.begin(); it != accounts.end();) {
            const FileRecord here{outer->first, it->first};
            while (next != records.end() && key_before(*next, here)) ++next;
            const bool in_file = next != records.end() && !key_before(here, *next);
            it = in_file ? std::next(it) : accounts.erase(it);
        }
        outer = accounts.empty() ? on_disk_.erase(outer) : std::next(outer);
    }
}

void AuthStorage::insert(const config::Config& config,
                         const shared::version::extra_version_metadata::AuthBackend& backend,
                         AuthData data) {
    const std::string id = backend.get_id();
    // Copied out first, because data is moved into the second map and the name is still needed
    // after that. The account is filed under this name, so key and record agree when load compares
    // them.
    const std::string username = data.user_info.username;
    online_auth_data_[id].insert_or_assign(username, data);
    stored_auth_data_[id].insert_or_assign(username, std::move(data));
    // The fresh sign-in replaces a record that could not be loaded. If storing its tokens fails,
    // save can still find the old record in on_disk_.
    erase_nested(kept_, id, username);
    save(config);
}

// The flag is true for an account inserted during this run and false for one that was only loaded.
// Inserted accounts are in both maps, so the online one is asked first. The result is a copy,
// untouched by later inserts or deletes.
std::optional<std::pair<AuthData, bool>> AuthStorage::get_by_id(std::string_view backend_id,
                                                                std::string_view username) const {
    if (const AuthData* d = find_nested(online_auth_data_, backend_id, username))
        return std::pair{*d, true};
    if (const AuthData* d = find_nested(stored_auth_data_, backend_id, username))
        return std::pair{*d, false};
    return std::nullopt;
}

void AuthStorage::delete_by_id(const config::Config& config, std::string_view backend_id,
                               std::string_view username) {
    erase_nested(online_auth_data_, backend_id, username);
    erase_nested(stored_auth_data_, backend_id, username);
    erase_nested(kept_, backend_id, username);
    // A change without a value removes the item. The legacy item has to go as well, or a later
    // load could take its tokens back for an account added again under this name.
    std::vector<CredentialStore::Change> items{{credential_account(backend_id, username), {}}};
    if (keyed_apart(backend_id))
        items.push_back({legacy_credential_account(backend_id, username), {}});
    const std::vector<shared::Status> removed = store_->apply(credential_service(), items);
    for (const shared::Status& r : removed)
        if (!r) {
            storage_log()->warn(
                "Could not remove the tokens of account {} ({}) from the {} credential "
                "store: {}",
                username, evm::loggable_id(backend_id), store_->kind(), r.error().display());
            break;
        }
    const Key key{std::string(backend_id), std::string(username)};
    // left_over_items_ is filled only from a left-over store that was opened, so left_over_ is not
    // null here. An item left there would win over newer tokens if the account were added again.
    if (left_over_items_.erase(key) != 0) {
        const std::vector<shared::Status> gone = left_over_->apply(
            credential_service(), {{credential_account(backend_id, username), std::nullopt}});
        if (gone.empty() || !gone.front())
            storage_log()->warn(
                "Could not remove the tokens of account {} ({}) from the credential file", username,
                evm::loggable_id(backend_id));
    }
    // Forgotten so that adding the account again writes its tokens, even if they are the same as
    // before.
    erase_nested(in_store_, backend_id, username);
    legacy_items_.erase(key);
    save(config);
}

// True once the store was read or written successfully with the account's tokens, which is the
// condition for removing an older item.
bool AuthStorage::holds_tokens(const Key& key) const {
    return find_nested(in_store_, key.first, key.second) != nullptr;
}

// The left-over file uses the current account text in a different store, while legacy items sit in
// the same store under the older text. That is why both the store and the naming function are
// passed on.
void AuthStorage::retire_legacy_items() {
    if (left_over_)
        remove_moved_items(*left_over_, left_over_items_, credential_account,
                           "the credential file");
    remove_moved_items(*store_, legacy_items_, legacy_credential_account,
                       "the " + std::string(store_->kind()) + " credential store");
}

void AuthStorage::remove_moved_items(CredentialStore& from, std::set<Key>& items,
                                     std::string (*item_name)(std::string_view, std::string_view),
                                     const std::string& where) {
    std::vector<CredentialStore::Change> removes;
    std::vector<Key> keys;
    for (const Key& key : items) {
        // Only once the current item holds the tokens.
        if (!holds_tokens(key)) continue;
        removes.push_back({item_name(key.first, key.second), std::nullopt});
        // Copied, since entries are erased from items once the answers are in.
        keys.push_back(key);
    }
    if (removes.empty()) return;
    const std::vector<shared::Status> removed = from.apply(credential_service(), removes);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i < removed.size() && removed[i]) {
            // Only a confirmed removal leaves the set; the others are tried again at the next
            // save.
            items.erase(keys[i]);
            continue;
        }
        storage_log()->warn(
            "Could not remove the moved tokens of account {} ({}) from {}: {}", keys[i].second,
            evm::loggable_id(keys[i].first), where,
            i < removed.size() ? removed[i].error().display() : std::string("no answer"));
    }
}

// An account signed in during this run is in both maps, and the set lists it once. The result is
// sorted by id, then name, and leaves out records held in kept_.
std::vector<std::pair<std::string, std::string>> AuthStorage::get_all_entries() const {
    std::set<std::pair<std::string, std::string>> all;
    for (const AuthMap* m : {&online_auth_data_, &stored_auth_data_})
        for (const auto& [id, accounts] : *m)
            for (const auto& [username, data] : accounts) all.emplace(id, username);
    return {all.begin(), all.end()};
}

// The same union for one backend, sorted by name; an unknown backend gives an empty list.
std::vector<std::string> AuthStorage::get_id_nicknames(std::string_view backend_id) const {
    std::set<std::string> names;
    for (const AuthMap* m : {&online_auth_data_, &stored_auth_data_}) {
        auto it = m->find(backend_id);
        if (it == m->end()) continue;
        for (const auto& [username, data] : it->second) names.insert(username);
    }
    return {names.begin(), names.end()};
}

}  // namespace launcher::auth::auth_storage
