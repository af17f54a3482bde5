// A credential store held in memory that tests can tell to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shared/platform/credential_store.hpp"

namespace test_support {

// Keeps secrets in a map keyed by service and account, and counts calls to read, write and remove.
// Each of these locks the mutex, counts the call, and then either refuses or touches the map, so a
// refused call is counted but leaves the items unchanged. Reading a missing entry succeeds with no
// value, which differs from a refused read; writing replaces an existing secret.
class MemoryCredentialStore final : public shared::platform::CredentialStore {
  public:
    using Key = std::pair<std::string, std::string>;  // service, account

    shared::Result<std::optional<std::string>> read(std::string_view service,
                                                    std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++reads;
        if (fail_reads) return shared::fail("memory store: read refused");
        auto it = items.find(Key(service, account));
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    shared::Status write(std::string_view service, std::string_view account,
                         std::string_view secret) override {
        std::lock_guard lock(mutex_);
        ++writes;
        if (fail_writes) return shared::fail("memory store: write refused");
        items[Key(service, account)] = std::string(secret);
        return {};
    }
    shared::Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++removes;
        if (fail_removes) return shared::fail("memory store: remove refused");
        // Erasing an absent key does nothing, so removing twice succeeds both times.
        items.erase(Key(service, account));
        return {};
    }
    std::string_view kind() const override { return "memory"; }

    // Tests reach these fields without the mutex, so other threads must not be using the store
    // meanwhile.
    std::map<Key, std::string> items;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_removes = false;
    int reads = 0, writes = 0, removes = 0;

  private:
    std::mutex mutex_;
};

}  // namespace test_support
