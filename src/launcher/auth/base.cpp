/*
 * Turns a backend description into a live provider: the alternative held in the backend's variant
 * picks the provider class, and the service addresses and link opener are copied into its options
 * where it has a use for them. The shorter entry point passes empty addresses and no opener, so
 * both share one path. Apart from the Xbox addresses, empty values are handed on as they are.
 */
#include "launcher/auth/base.hpp"

#include "launcher/auth/elyby.hpp"
#include "launcher/auth/microsoft.hpp"
#include "launcher/auth/offline.hpp"
#include "launcher/auth/telegram.hpp"

namespace launcher::auth::base {

namespace evm = shared::version::extra_version_metadata;

namespace {

// The game_services_base address goes to two places, services_base and the Xbox endpoints, so the
// profile and the Xbox login move together.
microsoft::MicrosoftOptions microsoft_options(const ServiceHosts& hosts) {
    microsoft::MicrosoftOptions o;
    o.login_base = hosts.microsoft_login_base;
    o.services_base = hosts.game_services_base;
    if (!hosts.xbox_user_auth_base.empty() || !hosts.xsts_base.empty() ||
        !hosts.game_services_base.empty()) {
        // Only the addresses move: the names in the bodies stay the real hosts'.
        auto xbox = minecraft_msa_auth::XboxEndpoints::defaults();
        // Each address is replaced on its own: with just xsts_base given, the other two keep their
        // values from defaults().
        if (!hosts.xbox_user_auth_base.empty()) xbox.user_auth_base = hosts.xbox_user_auth_base;
        if (!hosts.xsts_base.empty()) xbox.xsts_base = hosts.xsts_base;
        if (!hosts.game_services_base.empty()) xbox.services_base = hosts.game_services_base;
        o.xbox = std::move(xbox);
    }
    return o;
}

}  // namespace

shared::Result<std::unique_ptr<AuthProvider>> get_auth_provider(const evm::AuthBackend& backend) {
    return get_auth_provider_at(backend, {});
}

shared::Result<std::unique_ptr<AuthProvider>> get_auth_provider_at(const evm::AuthBackend& backend,
                                                                   const ServiceHosts& hosts,
                                                                   web::UrlOpener opener) {
    // std::visit needs an overload for each alternative, so a backend kind added without one here
    // does not compile. The references hold because the visitor is used up within the return
    // statement.
    struct V {
        const ServiceHosts& hosts;
        const web::UrlOpener& opener;
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::TelegramAuthBackend& b) const {
            telegram::TGOptions o;
            o.opener = opener;
            // The address comes from the backend itself, not from hosts. Making this provider can
            // fail, and its error is passed on unchanged.
            auto p = telegram::TGAuthProvider::create(b.auth_base_url, std::move(o));
            if (!p) return shared::fail(std::move(p).error());
            return std::unique_ptr<AuthProvider>(
                std::make_unique<telegram::TGAuthProvider>(std::move(*p)));
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::ElyByAuthBackend& b) const {
            elyby::ElyByOptions o;
            o.account_base = hosts.elyby_account_base;
            o.base_url = hosts.elyby_base_url;
            o.opener = opener;
            return std::unique_ptr<AuthProvider>(std::make_unique<elyby::ElyByAuthProvider>(
                b.client_id, b.client_secret, std::move(o)));
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::MicrosoftAuthBackend&) const {
            microsoft::MicrosoftOptions o = microsoft_options(hosts);
            o.opener = opener;
            return std::unique_ptr<AuthProvider>(
                std::make_unique<microsoft::MicrosoftAuthProvider>(std::move(o)));
        }
        shared::Result<std::unique_ptr<AuthProvider>> operator()(
            const evm::OfflineAuthBackend&) const {
            return std::unique_ptr<AuthProvider>(std::make_unique<offline::OfflineAuthProvider>());
        }
    };
    return std::visit(V{hosts, opener}, backend.value);
}

}  // namespace launcher::auth::base
