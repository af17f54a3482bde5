// The sign-in task of the account panel: runs one sign-in and reports the account
// it got with a status the panel shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/app/panel.hpp"
#include "launcher/app/qr_code.hpp"
#include "launcher/auth/auth_flow.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "launcher/auth/base.hpp"
#include "launcher/auth/user_info.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "launcher/version/instance_storage.hpp"
#include "shared/base/error.hpp"
#include "shared/version/extra_version_metadata.hpp"

namespace launcher::app::auth_state {

enum class AuthStatus : std::uint8_t {
    Authorizing = 0,  // under way, or nothing known yet
    Online = 1,       // signed in or validated in this run
    Error = 2,
    Offline = 3,  // the failure was a lost connection
    Timeout = 4,  // an HTTP time-out or status 524
};

struct AuthResult {
    std::optional<auth::AuthData> auth_data;  // present exactly when Online
    shared::version::extra_version_metadata::AuthBackend auth_backend;
    AuthStatus status = AuthStatus::Authorizing;
};

// How a failed sign-in is shown: Offline, Timeout, or Error (which is logged as
// "Auth error:", a line break and the error's debug form).
AuthStatus classify_auth_error(const shared::Error& e);

// The task body: selects the backend's provider, runs the sign-in and turns its
// outcome into a result. A stopped task gives an Error status and logs nothing;
// its result is never taken.
AuthResult run_auth_task(std::optional<auth::AuthData> stored,
                         shared::version::extra_version_metadata::AuthBackend backend,
                         std::shared_ptr<auth::AuthMessageProvider> messages,
                         std::stop_token stop = {});

// The same with a provider already made (tests hand in fakes).
AuthResult run_auth_task_with(std::optional<auth::AuthData> stored,
                              shared::version::extra_version_metadata::AuthBackend backend,
                              shared::Result<std::unique_ptr<auth::AuthProvider>> provider,
                              std::shared_ptr<auth::AuthMessageProvider> messages,
                              std::stop_token stop = {});

// Starts one sign-in for the account panel: builds the backend's provider and runs
// run_auth_task_with on `executor` as a background task whose outcome asks `gui` for a
// repaint. Cancelling or dropping the task stops the provider where it waits (a
// nickname request, a poll) and gives no AuthResult. The link the sign-in opens by
// itself goes to `opener`.
BackgroundTask<AuthResult> authenticate(
    const panel::Executor& executor, const GuiHandle& gui, std::optional<auth::AuthData> stored,
    const shared::version::extra_version_metadata::AuthBackend& backend,
    std::shared_ptr<auth::AuthMessageProvider> messages, const auth::base::ServiceHosts& hosts = {},
    auth::web::UrlOpener opener = {});

using shared::version::extra_version_metadata::AuthBackend;

// The backend types of the add-account window, in its list's order.
enum class NewAccountType : std::uint8_t {
    Microsoft = 0,
    ElyBy = 1,
    Telegram = 2,
    Offline = 3,
};

// The account combo's closed text and its colour.
struct ComboText {
    std::string text;
    style::Rgb colour;
};

// The sign-in backend the instance imposes: its cached metadata's, else the packwiz
// one its record names (the version info's before the record's own).
std::optional<AuthBackend> required_backend(
    const version::complete_version_metadata::CompleteVersionMetadata* cached,
    const version::instance_storage::LocalInstance* record);

// "Microsoft", "Ely.by", "Telegram" or "Offline".
std::string provider_name(const AuthBackend& backend);

// 3 to 16 ASCII letters, digits or underscores.
bool nickname_allowed(std::string_view nickname);

// The account panel: the account row, its three windows, and the sign-ins it starts.
// Drawing records what the player asked for in `intents`; apply_intents acts on it.
struct AuthState {
    // Loads the account store; a launcher directory that cannot be had ends the program.
    AuthState(GuiHandle gui, const config::Config& config);

    std::string ely_by_client_id;
    std::string ely_by_client_secret;
    std::string telegram_auth_base_url;
    std::string offline_nickname;
    std::optional<config::AuthProfile> last_auth_profile;
    std::shared_ptr<auth::AuthMessageProvider> auth_message_provider;
    auth::AuthStorage auth_storage;
    std::optional<BackgroundTask<AuthResult>> auth_task;
    // The instance selected when the running sign-in started: its result is that
    // instance's, whatever is selected when it ends.
    std::optional<std::string> auth_task_instance;
    bool show_add_account_window = false;
    NewAccountType new_account_type = NewAccountType::Microsoft;
    AuthStatus auth_status = AuthStatus::Authorizing;
    // The message window's QR code; the window gives it the GL uploader.
    qr_code::LinkTexture qr_texture;
    // Opens a sign-in link (an http(s) URL); tests record instead.
    std::function<shared::Status(std::string_view)> open_url;
    // Set when the link could not be opened (also later, by the opener's own end), until
    // the player's next action: the sign-in window says so under the link.
    std::shared_ptr<std::atomic<bool>> link_open_failed =
        std::make_shared<std::atomic<bool>>(false);
    // Where the sign-ins find their services; empty fields: the build's.
    auth::base::ServiceHosts service_hosts;

    struct Intents {
        bool remove = false;     // "-"
        bool add = false;        // "+"
        bool authorize = false;  // the big button of a backend with no account
        bool add_and_authenticate = false;
        bool abandon = false;  // Cancel, or the nickname window closed
        std::optional<config::AuthProfile> pick;
        std::optional<std::string> send_nickname;
        std::optional<std::string> open_link;
    } intents;

    static std::string get_type_display_name(lang::Lang lang, NewAccountType type);
    static ComboText get_combobox_text(std::string_view name, AuthStatus status, lang::Lang lang);
    static std::string get_account_display_name(const std::pair<std::string, std::string>& entry);
    // The backend the add-account window's type and fields make.
    AuthBackend new_account_backend() const;

    // Re-reads the selected instance's chosen account; validates a stored one that is
    // not online yet, unless a sign-in already runs.
    void on_instance_changed(const panel::Context& ctx);
    // Takes a finished sign-in; true when one was taken. A login is always stored; it
    // becomes the account of the instance the sign-in was started for (for the selected
    // one only where `required` allows its backend). A result for another instance
    // leaves the status to the selected instance's own account, validated then.
    bool update(const panel::Context& ctx, const std::optional<AuthBackend>& required);
    // Before the row is drawn: the automatic choice for a required backend, then
    // on_instance_changed when the chosen account changed since the last frame.
    void check_chosen_account(const panel::Context& ctx,
                              const std::optional<AuthBackend>& required);
    // The account row (inside a horizontal row), then the three windows.
    void render_ui(lang::Lang lang, const config::Config& config,
                   const std::optional<AuthBackend>& required);
    void render_buttons(lang::Lang lang, const config::Config& config,
                        const std::optional<AuthBackend>& required);
    void render_auth_window(lang::Lang lang, const lang::LangMessage& message, int module_pixels);
    // Acts on the intents drawn since the last call.
    void apply_intents(const panel::Context& ctx, const std::optional<AuthBackend>& required);

    // A fresh message channel and the sign-in started on it; replaces (cancels) a
    // running one.
    void start_sign_in(const panel::Context& ctx, std::optional<auth::AuthData> stored,
                       const AuthBackend& backend);
    // Cancel, or the nickname window closed.
    void abandon_sign_in(const panel::Context& ctx);

  private:
    GuiHandle gui_;
    std::shared_ptr<auth::AuthMessageProvider> fresh_provider() const;
    void render_add_account_window(lang::Lang lang);
    void render_message_windows(lang::Lang lang);
};

}  // namespace launcher::app::auth_state

namespace launcher::app {
using auth_state::AuthState;
using auth_state::AuthStatus;
using auth_state::NewAccountType;
}  // namespace launcher::app
