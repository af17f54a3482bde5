#include "launcher/app/auth_state.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "shared/base/siphash.hpp"
#include "shared/http/http.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::auth_state {

namespace {
std::shared_ptr<spdlog::logger> auth_log() {
    return shared::logs::get("launcher::app::auth_state");
}
}  // namespace

AuthStatus classify_auth_error(const shared::Error& e) {
    if (shared::utils::is_connect_error(e)) return AuthStatus::Offline;
    // The error itself, not its causes.
    if (const shared::http::HttpError* h = shared::http::as_http_error(e);
        h && (h->is_timeout() || (h->is_status() && h->status == 524)))
        return AuthStatus::Timeout;
    auth_log()->error("Auth error:\n{}", e.debug());
    return AuthStatus::Error;
}

AuthResult run_auth_task_with(std::optional<auth::AuthData> stored,
                              shared::version::extra_version_metadata::AuthBackend backend,
                              shared::Result<std::unique_ptr<auth::AuthProvider>> provider,
                              std::shared_ptr<auth::AuthMessageProvider> messages,
                              std::stop_token stop) {
    AuthResult out{std::nullopt, std::move(backend), AuthStatus::Error};
    shared::Result<auth::AuthData> signed_in =
        provider ? auth::auth_flow::perform_auth(std::move(stored), std::move(*provider),
                                                 std::move(messages), stop)
                 : shared::Result<auth::AuthData>(shared::fail(std::move(provider).error()));
    if (signed_in) {
        out.auth_data = std::move(*signed_in);
        out.status = AuthStatus::Online;
        return out;
    }
    if (stop.stop_requested()) return out;  // cancelled: nobody takes this result
    out.status = classify_auth_error(signed_in.error());
    return out;
}

AuthResult run_auth_task(std::optional<auth::AuthData> stored,
                         shared::version::extra_version_metadata::AuthBackend backend,
                         std::shared_ptr<auth::AuthMessageProvider> messages,
                         std::stop_token stop) {
    auto provider = auth::base::get_auth_provider(backend);
    return run_auth_task_with(std::move(stored), std::move(backend), std::move(provider),
                              std::move(messages), std::move(stop));
}

BackgroundTask<AuthResult> authenticate(
    const panel::Executor& executor, const GuiHandle& gui, std::optional<auth::AuthData> stored,
    const shared::version::extra_version_metadata::AuthBackend& backend,
    std::shared_ptr<auth::AuthMessageProvider> messages, const auth::base::ServiceHosts& hosts,
    auth::web::UrlOpener opener) {
    auto provider = auth::base::get_auth_provider_at(backend, hosts, std::move(opener));
    return panel::start_task<AuthResult>(
        executor, gui,
        [stored = std::move(stored), backend, provider = std::move(provider),
         messages = std::move(messages)](std::stop_token stop) mutable {
            return run_auth_task_with(std::move(stored), std::move(backend), std::move(provider),
                                      std::move(messages), std::move(stop));
        });
}

namespace {

auth::AuthStorage load_storage(const config::Config& config) {
    auto loaded = auth::AuthStorage::load(config);
    if (!loaded) shared::exit_with_error(loaded.error());
    return std::move(*loaded);
}

// config.json must take every change of the chosen account.
void must(const shared::Status& saved) {
    if (!saved) shared::exit_with_error(saved.error());
}

std::optional<config::AuthProfile> chosen(const config::Config& config) {
    if (const config::AuthProfile* p = config.get_selected_auth_profile()) return *p;
    return std::nullopt;
}

}  // namespace

std::optional<AuthBackend> required_backend(
    const version::complete_version_metadata::CompleteVersionMetadata* cached,
    const version::instance_storage::LocalInstance* record) {
    if (cached && cached->extra && cached->extra->auth_backend) return cached->extra->auth_backend;
    if (!record) return std::nullopt;
    if (record->version_info.packwiz_auth_backend) return record->version_info.packwiz_auth_backend;
    return record->packwiz_auth_backend;
}

std::string provider_name(const AuthBackend& backend) {
    namespace evm = shared::version::extra_version_metadata;
    return std::visit(
        [](const auto& b) -> std::string {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, evm::TelegramAuthBackend>) return "Telegram";
            if constexpr (std::is_same_v<B, evm::ElyByAuthBackend>) return "Ely.by";
            if constexpr (std::is_same_v<B, evm::MicrosoftAuthBackend>) return "Microsoft";
            return "Offline";
        },
        backend.value);
}

bool nickname_allowed(std::string_view nickname) {
    if (nickname.size() < 3 || nickname.size() > 16) return false;
    return std::all_of(nickname.begin(), nickname.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

AuthState::AuthState(GuiHandle gui, const config::Config& config)
    : auth_storage(load_storage(config)), gui_(std::move(gui)) {
    auth_message_provider = fresh_provider();
    open_url = [failed = link_open_failed, repaint = panel::repaint(gui_)](std::string_view url) {
        return shared::platform::open_url(url, [failed, repaint](shared::Error e) {
            auth_log()->warn("Could not open the sign-in link: {}", e.display());
            failed->store(true);
            repaint();
        });
    };
}

std::shared_ptr<auth::AuthMessageProvider> AuthState::fresh_provider() const {
    return auth::AuthMessageProvider::create(panel::repaint(gui_));
}

std::string AuthState::get_type_display_name(lang::Lang lang, NewAccountType type) {
    switch (type) {
        case NewAccountType::Microsoft:
            return "Microsoft";
        case NewAccountType::ElyBy:
            return "Ely.by";
        case NewAccountType::Telegram:
            return "Telegram";
        case NewAccountType::Offline:
            break;
    }
    return lang::LangMessage(lang::LangMessage::Kind::Offline).to_string(lang);
}

ComboText AuthState::get_combobox_text(std::string_view name, AuthStatus status, lang::Lang lang) {
    using K = lang::LangMessage::Kind;
    const auto with = [&](K kind, style::Rgb colour) {
        return ComboText{fmt::format("{} ({})", name, lang::LangMessage(kind).to_string(lang)),
                         colour};
    };
    switch (status) {
        case AuthStatus::Authorizing:
            return with(K::Authorizing, panel::colours::PROGRESS);
        case AuthStatus::Online:
            return {std::string(name), panel::colours::SUCCESS};
        case AuthStatus::Error:
            return with(K::UnknownAuthError, panel::colours::ERROR);
        case AuthStatus::Offline:
            return with(K::Offline, panel::colours::WARNING);
        case AuthStatus::Timeout:
            return with(K::AuthTimeout, panel::colours::TIMEOUT);
    }
    shared::exit_with_message("Unknown auth status");
}

std::string AuthState::get_account_display_name(const std::pair<std::string, std::string>& entry) {
    const auto& [id, name] = entry;
    // The hash tells backends apart without showing their settings (an Ely.by secret).
    const std::string hex = fmt::format("{:X}", shared::siphash::hash_text(id));
    return fmt::format("{} ({} #{})", name, provider_name(AuthBackend::from_id(id)),
                       std::string_view(hex).substr(0, 4));
}

AuthBackend AuthState::new_account_backend() const {
    namespace evm = shared::version::extra_version_metadata;
    switch (new_account_type) {
        case NewAccountType::Microsoft:
            break;
        case NewAccountType::ElyBy:
            return {evm::ElyByAuthBackend{ely_by_client_id, ely_by_client_secret}};
        case NewAccountType::Telegram:
            return {evm::TelegramAuthBackend{telegram_auth_base_url}};
        case NewAccountType::Offline:
            return {evm::OfflineAuthBackend{}};
    }
    return {evm::MicrosoftAuthBackend{}};
}

void AuthState::start_sign_in(const panel::Context& ctx, std::optional<auth::AuthData> stored,
                              const AuthBackend& backend) {
    auth_status = AuthStatus::Authorizing;
    auth_message_provider = fresh_provider();
    auth_task_instance = ctx.config.selected_instance_name;
    // The link the sign-in opens by itself is told under it when it fails, as a click's.
    auto opener = [open = open_url, failed = link_open_failed,
                   repaint = panel::repaint(gui_)](std::string_view url) {
        auto opened = open(url);
        if (!opened) {
            failed->store(true);
            repaint();
        }
        return opened;
    };
    auth_task = authenticate(ctx.executor, ctx.gui, std::move(stored), backend,
                             auth_message_provider, service_hosts, std::move(opener));
}

void AuthState::abandon_sign_in(const panel::Context& ctx) {
    auth_status = AuthStatus::Authorizing;
    auth_task.reset();
    auth_message_provider = fresh_provider();
    on_instance_changed(ctx);
}

void AuthState::on_instance_changed(const panel::Context& ctx) {
    auth_status = AuthStatus::Authorizing;
    const auto profile = chosen(ctx.config);
    if (!profile) return;
    auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username);
    if (!found) {
        must(ctx.config.clear_selected_auth_profile());
        return;
    }
    if (found->second) {
        auth_status = AuthStatus::Online;
        return;
    }
    if (!auth_task)
        start_sign_in(ctx, std::move(found->first), AuthBackend::from_id(profile->auth_backend_id));
}

bool AuthState::update(const panel::Context& ctx, const std::optional<AuthBackend>& required) {
    auto outcome = panel::poll(auth_task);
    if (!outcome) return false;
    auth_message_provider->clear();
    link_open_failed->store(false);
    const std::optional<std::string> started_for = std::exchange(auth_task_instance, {});
    const bool for_selected = started_for == ctx.config.selected_instance_name;
    AuthResult* result = outcome->finished();
    bool assigned = false;
    if (result && result->status == AuthStatus::Online && result->auth_data) {
        config::AuthProfile profile{result->auth_backend.get_id(),
                                    result->auth_data->user_info.username};
        if (!for_selected) {
            // The account is the instance's that asked for it, not the one picked since.
            if (started_for) {
                ctx.config.auth_profiles.insert_or_assign(*started_for, std::move(profile));
                must(ctx.config.save());
            }
        } else if (!required || *required == result->auth_backend) {
            // An account of another backend would not be offered for this instance.
            must(ctx.config.set_selected_auth_profile(std::move(profile)));
            assigned = true;
        }
        auth_storage.insert(ctx.config, result->auth_backend, *result->auth_data);
        show_add_account_window = false;
    }
    if (!for_selected || (result && result->status == AuthStatus::Online && !assigned)) {
        // The status is the selected instance's own account's, validated now if need be.
        on_instance_changed(ctx);
        return true;
    }
    auth_status = result ? result->status : AuthStatus::Authorizing;
    return true;
}

void AuthState::check_chosen_account(const panel::Context& ctx,
                                     const std::optional<AuthBackend>& required) {
    const auto read = chosen(ctx.config);
    if (!read && required && ctx.config.selected_instance_name) {
        auto names = auth_storage.get_id_nicknames(required->get_id());
        // The smallest name, so the choice never depends on the store's order.
        if (auto first = std::min_element(names.begin(), names.end()); first != names.end()) {
            must(ctx.config.set_selected_auth_profile({required->get_id(), *first}));
            ctx.request_repaint();  // the next frame sees the choice and validates it
        }
    }
    if (read != last_auth_profile) on_instance_changed(ctx);
    last_auth_profile = read;
}

void AuthState::apply_intents(const panel::Context& ctx,
                              const std::optional<AuthBackend>& required) {
    Intents asked = std::exchange(intents, {});
    // What a click changed shows only in a later frame, and frames come on demand.
    if (asked.remove || asked.add || asked.authorize || asked.add_and_authenticate ||
        asked.abandon || asked.pick || asked.send_nickname || asked.open_link) {
        ctx.request_repaint();
        link_open_failed->store(false);
    }
    if (asked.remove) {
        if (const auto profile = chosen(ctx.config)) {
            auth_storage.delete_by_id(ctx.config, profile->auth_backend_id, profile->username);
            must(ctx.config.clear_selected_auth_profile());
        }
    }
    if (asked.pick) must(ctx.config.set_selected_auth_profile(std::move(*asked.pick)));
    if (asked.add) {
        if (required) {
            start_sign_in(ctx, std::nullopt, *required);
        } else {
            show_add_account_window = true;
            new_account_type = NewAccountType::Microsoft;
            ely_by_client_id.clear();
            ely_by_client_secret.clear();
            telegram_auth_base_url.clear();
            offline_nickname.clear();
        }
    }
    if (asked.authorize && required && !auth_task) {
        std::optional<auth::AuthData> stored;
        if (const auto profile = chosen(ctx.config))
            if (auto found = auth_storage.get_by_id(profile->auth_backend_id, profile->username))
                stored = std::move(found->first);
        start_sign_in(ctx, std::move(stored), *required);
    }
    if (asked.add_and_authenticate) {
        start_sign_in(ctx, std::nullopt, new_account_backend());
        show_add_account_window = false;
    }
    if (asked.send_nickname) auth_message_provider->set_offline_nickname(*asked.send_nickname);
    if (asked.abandon) abandon_sign_in(ctx);
    if (asked.open_link) {
        if (auto opened = open_url(*asked.open_link); !opened) {
            auth_log()->warn("Could not open the sign-in link: {}", opened.error().display());
            link_open_failed->store(true);
        }
    }
}

}  // namespace launcher::app::auth_state
