// Offline play under a nickname of the player's choosing: no service, no network.
#pragma once

#include "launcher/auth/base.hpp"

namespace launcher::auth::offline {

// The name-based (version 3, MD5) UUID of `name`'s UTF-8 bytes in the DNS name space,
// as 36 lower-case hexadecimal characters with hyphens.
std::string offline_uuid(std::string_view name);

class OfflineAuthProvider final : public AuthProvider {
  public:
    // Waits for the nickname the account window sends; its tokens are the nickname.
    [[nodiscard]] shared::Result<AuthStep> authenticate(auth_flow::AuthMessageProvider& messages,
                                                        std::stop_token stop) override;
    // Offline accounts have nothing to refresh: back to asking for a nickname.
    [[nodiscard]] shared::Result<AuthStep> refresh(std::string refresh_token,
                                                   std::stop_token stop) override;
    [[nodiscard]] shared::Result<AuthStep> get_user_info(std::string_view access_token,
                                                         std::stop_token stop) override;
    std::optional<std::string> get_auth_url() const override { return std::nullopt; }
    std::string get_name() const override { return "Offline"; }
};

}  // namespace launcher::auth::offline
