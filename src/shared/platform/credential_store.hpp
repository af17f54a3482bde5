// Secrets kept outside the launcher's own files: the macOS keychain, the Secret
// Service on Linux, or, where neither answers, a file of ours readable only by the
// user.
//
// An item is named by a service and an account text and holds one secret text.
// Errors never carry the secret. The two names are not secret: the keychain and the
// Secret Service show them (as attributes, and in the item's label), the file store
// writes them as keys; nothing secret may go into them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"

namespace shared::platform {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // None when there is no such item.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view service,
                                                                  std::string_view account) = 0;
    // Creates the item or replaces its secret.
    [[nodiscard]] virtual Status write(std::string_view service, std::string_view account,
                                       std::string_view secret) = 0;
    // Removing an item that does not exist succeeds.
    [[nodiscard]] virtual Status remove(std::string_view service, std::string_view account) = 0;
    // "keychain", "secret service", "file": for log lines.
    virtual std::string_view kind() const = 0;

    // One item's new secret, or none to remove the item.
    struct Change {
        std::string account;
        std::optional<std::string> secret;
    };
    // The items of several accounts, one result each in order. Here item by item; the
    // file store reads its file once.
    [[nodiscard]] virtual std::vector<Result<std::optional<std::string>>> read_many(
        std::string_view service, const std::vector<std::string>& accounts);
    // Several writes and removals, one result each in order. Here item by item; the
    // file store writes its file once, and all of them or none.
    [[nodiscard]] virtual std::vector<Status> apply(std::string_view service,
                                                    const std::vector<Change>& changes);
};

// The user's keychain (generic-password items). Only on macOS; elsewhere an error.
[[nodiscard]] Result<std::unique_ptr<CredentialStore>> open_keychain_store();

// The Secret Service on the session bus, through libsecret; items go to the default
// collection. An error when no session bus or no service answers, or where the
// launcher is built without it (macOS).
[[nodiscard]] Result<std::unique_ptr<CredentialStore>> open_secret_service_store();

// Our own store: one JSON file, mode 0600, rewritten whole through a temporary file.
// A file that exists but cannot be read or parsed fails every operation, so it is
// never overwritten with less than it held.
std::unique_ptr<CredentialStore> open_file_store(std::filesystem::path file);

// The platform's own store: the keychain on macOS, the Secret Service elsewhere. An
// error when it does not answer now (no session bus, no or a locked collection).
[[nodiscard]] Result<std::unique_ptr<CredentialStore>> open_system_store();

// The file store at `file` standing in for a system store that did not answer (`why`);
// the first time a process falls back it logs one warning that secrets are kept in a file.
std::unique_ptr<CredentialStore> open_stand_in_store(const std::filesystem::path& file,
                                                     const Error& why);

// The platform's store where it answers, else open_stand_in_store(fallback_file).
std::unique_ptr<CredentialStore> open_default_store(const std::filesystem::path& fallback_file);

// Where `file` is there but cannot be a file store (a link, which is never followed,
// something other than a regular file, or text that is not the store's document): moves
// it aside under a name beside it that nothing holds yet and gives that name, so a fresh
// store starts in its place and nothing it held is lost. None when the file is missing
// or usable; an error when it could not be read or moved (then it stays as it is).
[[nodiscard]] Result<std::optional<std::filesystem::path>> set_aside_unusable_file(
    const std::filesystem::path& file);

}  // namespace shared::platform
