// The account row and the account panel's three windows.
#include <algorithm>
#include <vector>

#include "launcher/app/auth_state.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::auth_state {

namespace {

using M = lang::LangMessage::Kind;

std::string text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}

constexpr ImGuiWindowFlags FIELDS_WINDOW =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;
constexpr ImGuiWindowFlags FITTED_WINDOW = FIELDS_WINDOW | ImGuiWindowFlags_AlwaysAutoResize;

// Windows with text fields get a width of their own: a fitted window would shrink
// its fields to nothing. Their height follows their rows every frame, as the account
// type adds and removes fields.
void fields_window_width() {
    ImGui::SetNextWindowSize(ImVec2(420 * widgets::zoom(), 0), ImGuiCond_Always);
}

void field_row(std::string_view caption, std::string_view id, std::string& buffer,
               bool password = false) {
    widgets::Row row;
    widgets::label(caption);
    if (password)
        widgets::password_field(id, buffer);
    else
        widgets::text_field(id, buffer);
}

}  // namespace

void AuthState::render_buttons(lang::Lang, const config::Config& config,
                               const std::optional<AuthBackend>&) {
    if (widgets::button("-", config.get_selected_auth_profile() != nullptr)) intents.remove = true;
    if (widgets::button("+")) intents.add = true;
}

void AuthState::render_ui(lang::Lang lang, const config::Config& config,
                          const std::optional<AuthBackend>& required) {
    const config::AuthProfile* profile = config.get_selected_auth_profile();
    const bool selected = config.selected_instance_name.has_value();
    const ComboText closed = profile
                                 ? get_combobox_text(profile->username, auth_status, lang)
                                 : ComboText{text(M::SelectAccount, lang), panel::colours::WARNING};
    const widgets::ComboStyle look{
        .selected_colour = closed.colour, .empty_text = {}, .fill_width = true};
    {
        widgets::Row row;
        if (!required) {
            render_buttons(lang, config, required);
            auto entries = auth_storage.get_all_entries();
            std::sort(entries.begin(), entries.end());
            std::vector<widgets::ComboItem> items;
            int index = -1;
            if (selected) {
                for (const auto& entry : entries) {
                    if (profile && entry.first == profile->auth_backend_id &&
                        entry.second == profile->username)
                        index = static_cast<int>(items.size());
                    items.push_back({get_account_display_name(entry), false});
                }
            }
            widgets::Disabled off(!selected);
            if (widgets::combo("select_account", closed.text, items, index, look) && index >= 0)
                intents.pick = config::AuthProfile{entries[index].first, entries[index].second};
        } else {
            const std::string id = required->get_id();
            auto names = auth_storage.get_id_nicknames(id);
            std::sort(names.begin(), names.end());
            if (!names.empty()) {
                render_buttons(lang, config, required);
                std::vector<widgets::ComboItem> items;
                int index = -1;
                if (selected) {
                    for (const auto& name : names) {
                        if (profile && name == profile->username)
                            index = static_cast<int>(items.size());
                        items.push_back({name, false});
                    }
                }
                widgets::Disabled off(!selected);
                if (widgets::combo("select_account", closed.text, items, index, look) && index >= 0)
                    intents.pick = config::AuthProfile{id, names[index]};
            } else {
                const bool offline = std::holds_alternative<
                    shared::version::extra_version_metadata::OfflineAuthBackend>(required->value);
                const std::string caption =
                    offline ? text(M::AddOfflineAccount, lang)
                            : lang::LangMessage::AuthorizeUsing(provider_name(*required))
                                  .to_string(lang);
                if (widgets::wide_button(caption, !auth_task, 50, style::TextStyle::Heading))
                    intents.authorize = true;
            }
        }
    }
    render_add_account_window(lang);
    render_message_windows(lang);
}

void AuthState::render_add_account_window(lang::Lang lang) {
    if (!show_add_account_window) return;
    fields_window_width();
    if (widgets::begin_window(text(M::AddAccount, lang), "add_account", &show_add_account_window,
                              FIELDS_WINDOW)) {
        widgets::label(text(M::SelectAccount, lang));
        std::vector<std::string> types;
        for (auto type : {NewAccountType::Microsoft, NewAccountType::ElyBy,
                          NewAccountType::Telegram, NewAccountType::Offline})
            types.push_back(get_type_display_name(lang, type));
        int index = static_cast<int>(new_account_type);
        if (widgets::combo("new_account_type", get_type_display_name(lang, new_account_type), types,
                           index) &&
            index >= 0)
            new_account_type = static_cast<NewAccountType>(index);
        if (new_account_type == NewAccountType::ElyBy) {
            field_row("Client ID:", "client_id", ely_by_client_id);
            field_row("Client Secret:", "client_secret", ely_by_client_secret, true);
        } else if (new_account_type == NewAccountType::Telegram) {
            field_row("Auth Base URL:", "auth_base_url", telegram_auth_base_url);
        }
        if (widgets::button(text(M::AddAndAuthenticate, lang))) intents.add_and_authenticate = true;
    }
    widgets::end_window();
}

void AuthState::render_auth_window(lang::Lang lang, const lang::LangMessage& message) {
    widgets::label(message.to_string(lang));
    if (widgets::hyperlink(message.url())) intents.open_link = message.url();
    if (link_open_failed->load()) widgets::label(text(M::OpenFailed, lang), panel::colours::ERROR);
    if (auto texture = qr_texture.show(message.url()))
        widgets::image(
            "auth_qr", texture->id,
            ImVec2(static_cast<float>(texture->width), static_cast<float>(texture->height)));
    if (widgets::button(text(M::Cancel, lang))) intents.abandon = true;
}

void AuthState::render_message_windows(lang::Lang lang) {
    // Both windows carry the same title; their ids keep them apart.
    if (auto message = auth_message_provider->get_message()) {
        // Centred: the code must fit the window whole to be scanned.
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                                ImVec2(0.5f, 0.5f));
        if (widgets::begin_window(text(M::Authorization, lang), "auth_message", nullptr,
                                  FITTED_WINDOW))
            render_auth_window(lang, *message);
        widgets::end_window();
    } else {
        qr_texture.clear();
    }
    if (auth_message_provider->need_offline_nickname()) {
        bool open = true;
        fields_window_width();
        if (widgets::begin_window(text(M::Authorization, lang), "auth_nickname", &open,
                                  FIELDS_WINDOW)) {
            field_row(text(M::EnterNickname, lang), "nickname", offline_nickname);
            if (widgets::button(text(M::AddAccount, lang), nickname_allowed(offline_nickname)))
                intents.send_nickname = offline_nickname;
        }
        widgets::end_window();
        if (!open) intents.abandon = true;
    }
}

}  // namespace launcher::app::auth_state
