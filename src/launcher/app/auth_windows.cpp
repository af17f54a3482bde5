// The account row and the account panel's three windows.
#include <algorithm>
#include <vector>

#include "launcher/app/auth_state.hpp"
#include "launcher/ui/widgets.hpp"

namespace launcher::app::auth_state {

namespace {

using M = lang::LangMessage::Kind;

std::string auth_text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}

constexpr ImGuiWindowFlags FIELDS_WINDOW =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;

// Windows with text fields get a width of their own: a fitted window would shrink
// its fields to nothing. Their height follows their rows every frame, as the account
// type adds and removes fields. They open where the player looks.
void fields_window_width() {
    widgets::centre_next_window_fixed(420 * widgets::zoom());
}

// The message window's width and the code's pixels per module. The window fits the
// launcher whatever the link: the code takes the room that the text, the link's line
// and Cancel leave, in whole pixels per module, and the window is as wide as the code
// or a readable text column.
struct MessageLayout {
    float width = 0;
    int module_pixels = 0;
};

MessageLayout message_layout(std::string_view body, std::optional<int> side, bool failure_line) {
    const ImGuiStyle& s = ImGui::GetStyle();
    const ImVec2 room = widgets::window_room();
    const float pad_x = 2 * s.WindowPadding.x;
    const float min_text = 360 * widgets::zoom();
    // Everything but the text and the code, top to bottom: the title bar, the margins,
    // the link's line, Cancel, the spaces between the four items, and a little slack.
    float fixed = ImGui::GetFontSize() + 2 * s.FramePadding.y + 2 * s.WindowPadding.y +
                  widgets::text_size("A").y + widgets::button_height() + 3 * s.ItemSpacing.y + 4;
    // The line that says the link could not be opened, while it shows.
    if (failure_line) fixed += widgets::text_size("A").y + s.ItemSpacing.y;
    const auto pixels_at = [&](float width) {
        if (!side) return 0;
        const float text = widgets::text_size(body, width - pad_x).y;
        return qr_code::module_pixels_for(*side, std::min(width - pad_x, room.y - fixed - text));
    };
    MessageLayout layout{room.x, pixels_at(room.x)};
    // A narrower window wraps the text into more lines: settle in a few steps.
    for (int i = 0; i < 4; ++i) {
        const float code = side ? static_cast<float>(*side * layout.module_pixels) : 0;
        const float width = std::min(std::max(code, min_text) + pad_x, room.x);
        if (width == layout.width) break;
        layout = {width, pixels_at(width)};
    }
    return layout;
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
    const ComboText closed =
        profile ? get_combobox_text(profile->username, auth_status, lang)
                : ComboText{auth_text(M::SelectAccount, lang), panel::colours::WARNING};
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
                    offline ? auth_text(M::AddOfflineAccount, lang)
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
    if (widgets::begin_window(auth_text(M::AddAccount, lang), "add_account",
                              &show_add_account_window, FIELDS_WINDOW)) {
        widgets::label(auth_text(M::SelectAccount, lang));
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
        if (widgets::button(auth_text(M::AddAndAuthenticate, lang)))
            intents.add_and_authenticate = true;
    }
    widgets::end_window();
}

void AuthState::render_auth_window(lang::Lang lang, const lang::LangMessage& message,
                                   int module_pixels) {
    widgets::label(message.to_string(lang));
    // One line, shortened to the window: the click opens the whole link.
    if (widgets::hyperlink(message.url(), ImGui::GetContentRegionAvail().x))
        intents.open_link = message.url();
    if (link_open_failed->load())
        widgets::label(auth_text(M::OpenFailed, lang), panel::colours::ERROR);
    if (auto texture = qr_texture.show(message.url(), module_pixels))
        widgets::image(
            "auth_qr", texture->id,
            ImVec2(static_cast<float>(texture->width), static_cast<float>(texture->height)));
    if (widgets::button(auth_text(M::Cancel, lang))) intents.abandon = true;
}

void AuthState::render_message_windows(lang::Lang lang) {
    // Both windows carry the same title; their ids keep them apart.
    if (auto message = auth_message_provider->get_message()) {
        // Centred and inside the launcher: the code must show whole to be scanned.
        const MessageLayout layout = message_layout(
            message->to_string(lang), qr_texture.side(message->url()), link_open_failed->load());
        widgets::centre_next_window_fixed(layout.width);
        if (widgets::begin_window(auth_text(M::Authorization, lang), "auth_message", nullptr,
                                  FIELDS_WINDOW))
            render_auth_window(lang, *message, layout.module_pixels);
        widgets::end_window();
    } else {
        qr_texture.clear();
    }
    if (auth_message_provider->need_offline_nickname()) {
        bool open = true;
        fields_window_width();
        if (widgets::begin_window(auth_text(M::Authorization, lang), "auth_nickname", &open,
                                  FIELDS_WINDOW)) {
            field_row(auth_text(M::EnterNickname, lang), "nickname", offline_nickname);
            if (widgets::button(auth_text(M::AddAccount, lang), nickname_allowed(offline_nickname)))
                intents.send_nickname = offline_nickname;
        }
        widgets::end_window();
        if (!open) intents.abandon = true;
    }
}

}  // namespace launcher::app::auth_state
