#include "launcher/auth/base.hpp"

#include "launcher/auth/elyby.hpp"
#include "launcher/auth/microsoft.hpp"
#include "launcher/auth/offline.hpp"
#include "launcher/auth/telegram.hpp"

namespace launcher::auth::base {

namespace evm = shared::version::extra_version_metadata;

shared::Result<std::unique_ptr<AuthProvider>> get_auth_provider(const evm::AuthBackend& backend) {
    struct V {
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::TelegramAuthBackend& b) const {
            auto p = telegram::TGAuthProvider::create(b.auth_base_url);
            if (!p) return shared::fail(std::move(p).error());
            return std::unique_ptr<AuthProvider>(
                std::make_unique<telegram::TGAuthProvider>(std::move(*p)));
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::ElyByAuthBackend& b) const {
            return std::unique_ptr<AuthProvider>(
                std::make_unique<elyby::ElyByAuthProvider>(b.client_id, b.client_secret));
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::MicrosoftAuthBackend&) const {
            return std::unique_ptr<AuthProvider>(
                std::make_unique<microsoft::MicrosoftAuthProvider>());
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::OfflineAuthBackend&) const {
            return std::unique_ptr<AuthProvider>(std::make_unique<offline::OfflineAuthProvider>());
        }
    };
    return std::visit(V{}, backend.value);
}

}  // namespace launcher::auth::base
