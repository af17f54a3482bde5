// The account store: every account the user added, keyed by backend id and player
// name, kept in auth_data.json (identities only) with the tokens in the platform's
// credential store, plus which accounts were signed in during this run.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/auth/user_info.hpp"
#include "launcher/config/runtime_config.hpp"
#include "shared/base/error.hpp"
#include "shared/platform/credential_store.hpp"
#include "shared/version/auth_backend.hpp"

namespace launcher::auth::auth_storage {

// backend id -> username -> account
using AuthMap = std::map<std::string, std::map<std::string, AuthData, std::less<>>, std::less<>>;

// One record of auth_data.json as it stands in the file.
struct StoredRecord {
    UserInfo user_info;
    std::optional<std::string> access_token;  // inline tokens of an older file
    std::optional<std::string> refresh_token;
    bool operator==(const StoredRecord&) const = default;
};
using RecordMap =
    std::map<std::string, std::map<std::string, StoredRecord, std::less<>>, std::less<>>;

// The file's document form. Any key given twice, at any level, makes the whole
// document unreadable.
[[nodiscard]] shared::Result<RecordMap> parse_auth_data(std::string_view text);
// Compact; the tokens of a record are written only where it holds them inline.
std::string serialize_auth_data(const RecordMap& records);

// The credential item of one account: service and account texts, and how its tokens
// are put in the secret. The account text names the backend by credential_backend_key,
// never by an id that holds a client secret.
std::string credential_service();
std::string credential_account(std::string_view backend_id, std::string_view username);
// The backend id itself, but for Ely.by ids (which hold the client secret): "elyby #"
// and the 16 hexadecimal digits of the id's SipHash, stable across runs.
std::string credential_backend_key(std::string_view backend_id);
// The account text of earlier versions, built from the whole id; read only to move
// such an item under credential_account.
std::string legacy_credential_account(std::string_view backend_id, std::string_view username);
std::string encode_tokens(const AuthData& data);
[[nodiscard]] shared::Result<std::pair<std::string, std::optional<std::string>>> decode_tokens(
    std::string_view secret);

// Where the tokens of the accounts are.
struct CredentialStores {
    std::shared_ptr<shared::platform::CredentialStore> store;
    // An account without an item in `store` may still have one elsewhere (`store` stands
    // in for the platform's store, which did not answer, or a damaged file of items was
    // set aside): its record is kept, not left out.
    bool missing_items_kept = false;
    // The file that stood in during a run without the platform's store: an item it holds
    // for an account moves into `store`.
    std::shared_ptr<shared::platform::CredentialStore> left_over;
};

class AuthStorage {
  public:
    // The stored accounts, with the platform's credential store (or the file store
    // credentials.json in the launcher directory where none answers). A credentials.json
    // that cannot be used is set aside first. Fails only when the launcher directory
    // cannot be had.
    [[nodiscard]] static shared::Result<AuthStorage> load(const config::Config& config);
    [[nodiscard]] static shared::Result<AuthStorage> load(
        const config::Config& config, std::shared_ptr<shared::platform::CredentialStore> store);
    [[nodiscard]] static shared::Result<AuthStorage> load(const config::Config& config,
                                                          CredentialStores stores);

    // Writes every account's credential item, then the file. Failures are logged
    // (naming the account, never a token) and leave what is stored as it was.
    void save(const config::Config& config);
    // Stores the account under (backend id, its username) and marks it online.
    void insert(const config::Config& config,
                const shared::version::extra_version_metadata::AuthBackend& backend, AuthData data);
    // The account and whether it was signed in during this run.
    std::optional<std::pair<AuthData, bool>> get_by_id(std::string_view backend_id,
                                                       std::string_view username) const;
    void delete_by_id(const config::Config& config, std::string_view backend_id,
                      std::string_view username);
    // Every (backend id, username) once, in byte order of the id, then the name.
    std::vector<std::pair<std::string, std::string>> get_all_entries() const;
    // The usernames stored under one backend id, in byte order.
    std::vector<std::string> get_id_nicknames(std::string_view backend_id) const;

    const AuthMap& stored_auth_data() const { return stored_auth_data_; }
    const AuthMap& online_auth_data() const { return online_auth_data_; }
    // Where this load moved an unusable credentials.json, for the player to be told.
    const std::optional<std::filesystem::path>& credential_file_set_aside() const {
        return credential_file_set_aside_;
    }

  private:
    explicit AuthStorage(std::shared_ptr<shared::platform::CredentialStore> store)
        : store_(std::move(store)) {}
    using Key = std::pair<std::string, std::string>;  // backend id, username
    // Removes the legacy items of the accounts in legacy_items_, and the left-over items
    // of those in left_over_items_, whose current item holds their tokens, in one go
    // each. A failure leaves them for the next save.
    void retire_legacy_items();
    // Removes from `from` the items, named by `item_name`, of the accounts in `items`
    // whose current item holds their tokens; `where` names `from` in a warning.
    void remove_moved_items(shared::platform::CredentialStore& from, std::set<Key>& items,
                            std::string (*item_name)(std::string_view, std::string_view),
                            const std::string& where);

    AuthMap stored_auth_data_;
    AuthMap online_auth_data_;
    // What the file held for each account when last read or written, so that an
    // account whose credential write fails keeps its record as it was.
    RecordMap on_disk_;
    // Records that could not be loaded (the credential store failed, or the key does
    // not match the player's name): written back unchanged until deleted or replaced.
    RecordMap kept_;
    // Accounts whose item still stands under the legacy account text too, because
    // removing it failed: tried again at every save.
    std::set<Key> legacy_items_;
    // The tokens (access, refresh) that the credential store holds for each account, as
    // far as this run read or wrote them: a save writes only the items that differ.
    using Tokens = std::pair<std::string, std::optional<std::string>>;
    std::map<std::string, std::map<std::string, Tokens, std::less<>>, std::less<>> in_store_;
    bool holds_tokens(const Key& key) const;
    std::shared_ptr<shared::platform::CredentialStore> store_;
    // The file of a run without the platform's store, and the accounts whose item there
    // goes once store_ holds their tokens.
    std::shared_ptr<shared::platform::CredentialStore> left_over_;
    std::set<Key> left_over_items_;
    std::optional<std::filesystem::path> credential_file_set_aside_;
};

}  // namespace launcher::auth::auth_storage

namespace launcher::auth {
using auth_storage::AuthStorage;
}
