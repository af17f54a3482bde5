/*
 * Turns a message, held as a kind plus the few strings it needs, into text in one of two languages
 * or into a debug form. Factories set the kind and store their arguments; to_string and debug
 * later use the kind to pick a row of one constant table and the stored strings that go with it.
 * The language is chosen at each call, so one message can be shown in either. A new kind that
 * carries data needs changes in step: enum, table row, factory and the switches in both to_string
 * and debug.
 */
#include "launcher/lang.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace launcher::lang {

namespace {

// Holds views of string literals, so the table is a compile-time constant and a looked-up text
// stays valid for the whole run.
struct Row {
    // Printed by debug() whatever the language, so it stays untranslated. The size check after the
    // table does not notice a misspelling here.
    std::string_view name;
    // Both texts of a row must agree on having a "{}": to_string picks the argument by kind, not
    // by looking at the text, so a language without the placeholder would silently lose the
    // argument. Only one is filled; a second would reach the user as braces.
    std::string_view english;
    std::string_view russian;
};

// One row per Kind, in its declaration order.
// clang-format off
constexpr Row ROWS[] = {
    {"AuthMessage", "Authorize in the browser window.\nOr open the link manually.", "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
    {"DeviceAuthMessage", "Authorize in the browser window.\nOr open the link manually and enter the code: {}", "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную и введите код: {}"},
    {"AuthTimeout", "Authorization timeout", "Превышено время авторизации"},
    {"UnknownAuthError", "Authorization error", "Ошибка авторизации"},
    {"AuthorizeUsing", "Authorize using {}", "Авторизуйтесь через {}"},
    {"Authorizing", "Authorizing...", "Авторизация..."},
    {"SelectInstance", "Select instance:", "Выберите версию:"},
    {"NotSelected", "Not selected", "Не выбрано"},
    {"NoInstances", "No instances fetched", "Список версий пуст"},
    {"CheckingFiles", "Checking files...", "Проверка файлов..."},
    {"DownloadingFiles", "Downloading files...", "Загрузка файлов..."},
    {"SyncInstance", "Sync instance", "Синхронизировать версию"},
    {"InstanceNotSynced", "Instance not synced", "Версия не синхронизирована"},
    {"InstanceSynced", "Instance up-to-date", "Версия синхронизирована"},
    {"NoConnectionToSyncServer", "No connection to instance sync server", "Нет подключения к серверу синхронизации версий"},
    {"InstanceSyncError", "Error syncing instance", "Ошибка синхронизации версии"},
    {"CheckingJava", "Checking Java...", "Проверка Java..."},
    {"DownloadingJava", "Downloading Java...", "Загрузка Java..."},
    {"JavaInstalled", "Java {} installed", "Java {} установлена"},
    {"NeedJava", "Java {} not installed", "Java {} не установлена"},
    {"UnknownErrorDownloadingJava", "Error downloading Java", "Ошибка загрузки Java"},
    {"NoConnectionToJavaServer", "No connection to Java download server", "Нет подключения к серверу загрузки Java"},
    {"UnknownJavaVersion", "Unknown Java version", "Неизвестная версия Java"},
    {"Settings", "Settings", "Настройки"},
    {"InstanceSettings", "Instance settings", "Настройки версии"},
    {"SelectedJavaPath", "Selected Java path:", "Выбранный путь к Java:"},
    {"NoJavaPath", "No Java path selected", "Путь к Java не выбран"},
    {"AllocatedMemory", "Allocated memory", "Выделенная память"},
    {"SelectJavaPath", "Select Java path", "Выберите путь к Java"},
    {"Launch", "Launch", "Запустить"},
    {"LaunchError", "Error launching", "Ошибка запуска"},
    {"ProcessErrorCode", "Process exited with code: {}", "Процесс завершился с кодом: {}"},
    {"Running", "Running...", "Запущено..."},
    {"LanguageName", "English", "Русский"},
    {"DownloadingUpdate", "Downloading update...", "Загрузка обновления..."},
    {"CheckingForUpdates", "Checking for updates...", "Проверка обновлений..."},
    {"Launching", "Launching...", "Запуск..."},
    {"ErrorCheckingForUpdates", "Error checking for updates", "Ошибка проверки обновлений"},
    {"ErrorDownloadingUpdate", "Error downloading update", "Ошибка загрузки обновления"},
    {"NoConnectionToUpdateServer", "No connection to update server", "Нет подключения к серверу обновлений"},
    {"ErrorReadOnly", "Error: read-only mode. If running from a disk image, copy to Applications", "Ошибка: режим только для чтения. Если лаунчер запущен из образа диска, скопируйте в Applications"},
    {"ProceedToLauncher", "Proceed to launcher", "Перейти к лаунчеру"},
    {"Authorization", "Authorization", "Авторизация"},
    {"ForceOverwrite", "Overwrite optional files", "Перезаписать необязательные файлы"},
    {"ForceOverwriteWarning", "Warning: this may overwrite such files as configs, server list, etc.", "Внимание: это может перезаписать такие файлы как настройки, список серверов и т.д."},
    {"KillMinecraft", "Kill Minecraft", "Закрыть Minecraft"},
    {"HideLauncherAfterLaunch", "Hide launcher after launch", "Скрыть лаунчер после запуска"},
    {"DownloadAndLaunch", "Download and launch", "Загрузить и запустить"},
    {"CancelLaunch", "Cancel launch", "Отменить запуск"},
    {"CancelDownload", "Cancel download", "Отменить загрузку"},
    {"Retry", "Retry", "Попробовать снова"},
    {"OpenLogs", "Open logs folder", "Открыть папку с логами"},
    {"LoadingMetadata", "Loading metadata...", "Загрузка метаданных..."},
    {"MetadataErrorOffline", "No connection to metadata server", "Нет подключения к серверу метаданных"},
    {"MetadataFetchError", "Error fetching metadata", "Ошибка получения метаданных"},
    {"NewInstance", "New instance", "Новая версия"},
    {"NewInstanceName", "New instance name", "Название новой версии"},
    {"GameVersion", "Game version", "Версия игры"},
    {"Loader", "Loader", "Лоадер"},
    {"LoaderVersion", "Loader version", "Версия лоадера"},
    {"InstanceNameExists", "Instance name already exists", "Версия с таким именем уже существует"},
    {"CreateInstance", "Create instance", "Создать версию"},
    {"CreatingInstance", "Creating instance...", "Создание версии..."},
    {"Cancel", "Cancel", "Отмена"},
    {"InstanceGenerateErrorOffline", "Error generating instance: no connection", "Ошибка создания версии: нет подключения"},
    {"InstanceGenerateError", "Error generating instance", "Ошибка создания версии"},
    {"LongTimeWarning", "This may take a couple of minutes", "Это может занять несколько минут"},
    {"PackwizProvisioning", "Preparing packwiz pack...", "Подготовка packwiz-сборки..."},
    {"PackwizInstanceError", "Error creating packwiz instance: {}", "Ошибка создания packwiz-версии: {}"},
    {"DeleteInstance", "Delete instance", "Удалить версию"},
    {"SelectInstanceToDelete", "Select instance to delete", "Выберите версию для удаления"},
    {"ConfirmDelete", "I understand that this action is irreversible", "Я понимаю, что назад пути нет"},
    {"Delete", "Delete", "Удалить"},
    {"AddAccount", "Add account", "Добавить аккаунт"},
    {"SelectAccount", "Select account", "Выберите аккаунт"},
    {"AddAndAuthenticate", "Add and authenticate", "Добавить и авторизоваться"},
    {"Offline", "Offline", "Офлайн"},
    {"FetchingRemote", "Fetching...", "Загрузка..."},
    {"ErrorFetchingRemote", "Error fetching", "Ошибка загрузки"},
    {"InstanceSyncProgress", "Instance sync progress", "Прогресс синхронизации версии"},
    {"AddOfflineAccount", "Add offline account", "Добавить офлайн аккаунт"},
    {"EnterNickname", "Enter nickname", "Введите никнейм"},
    {"GettingMetadata", "Getting metadata...", "Получение метаданных..."},
    {"NoMetadata", "No metadata", "Метаданные отсутствуют"},
    {"ReadLocalRemoteError", "Local metadata (fetch error)", "Локальные метаданные (ошибка загрузки)"},
    {"ReadLocalOffline", "Local metadata (offline)", "Локальные метаданные (офлайн)"},
    {"ErrorGettingMetadata", "Error getting metadata", "Ошибка получения метаданных"},
    {"InvalidJavaInstallation", "Invalid Java Installation", "Неверная установка Java"},
    {"AddManifestUrl", "➕ Add manifest URL", "➕ Добавить URL-адрес манифеста"},
    {"ManifestSource", "Manifest source", "Источник манифеста"},
    {"Default", "Default", "По умолчанию"},
    {"CustomManifests", "Custom manifests:", "Custom manifests:"},
    {"EnterManifestUrl", "Enter manifest URL", "Введите URL-адрес манифеста"},
    {"Add", "Add", "Добавить"},
    {"OpenFailed", "Could not open: no program to open it with, or it failed", "Не удалось открыть: нет программы для открытия, или она не сработала"},
    {"CredentialFileSetAside", "Saved sign-ins could not be read: the damaged file was kept aside. Sign in again to the accounts that were in it.", "Не удалось прочитать сохранённые входы: повреждённый файл сохранён отдельно. Войдите снова в аккаунты, которые были в нём."},
};
// clang-format on

static_assert(std::size(ROWS) ==
              static_cast<std::size_t>(LangMessage::Kind::CredentialFileSetAside) + 1);

// The enumerator's number is the index, with no range check. The assertion above catches a missing
// row, but two swapped rows still compile and show each other's text. A kind added after
// CredentialFileSetAside must replace it in that assertion.
const Row& row(LangMessage::Kind kind) {
    return ROWS[static_cast<std::size_t>(kind)];
}

// Puts `arg` in place of the first "{}"; `arg` itself is not scanned.
std::string fill(std::string_view text, std::string_view arg) {
    auto at = text.find("{}");
    // A text without a placeholder comes back whole and the argument is dropped.
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    // Subtracting 2 cannot wrap, since "{}" was found in the text. "Java {} installed" has 17
    // characters with the placeholder at 5; filling in "21" reserves 17 - 2 + 2 = 17 and joins
    // "Java ", "21" and the rest from offset 7.
    out.reserve(text.size() - 2 + arg.size());
    out.append(text.substr(0, at)).append(arg).append(text.substr(at + 2));
    return out;
}

// A text as a quoted literal, so the debug form shows where it begins and ends.
std::string as_literal(std::string_view text) {
    std::string out = "\"";
    // Goes byte by byte, not by character. The UTF-8 bytes of a Cyrillic letter are all 0x80 or
    // above, so they reach the default branch and are copied unchanged, which keeps the letter
    // whole.
    for (char c : text) {
        switch (c) {
            // A bare quote inside the text would look like the end of the literal. Escaping the
            // backslash too keeps a real newline, shown as \n, distinct from a backslash followed
            // by the letter n.
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Without the cast, a signed char such as 0xd0 would be negative, pass the test
                // for being below 0x20 and be escaped like a control character. 0x7f is a control
                // code outside that low range, so it is tested by itself.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    constexpr char HEX[] = "0123456789abcdef";
                    unsigned char u = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (u >= 0x10) out += HEX[u >> 4];
                    out += HEX[u & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// The displayed text has no place for the link: to_string leaves it out and debug() prints it.
// Whoever shows this message has to present the link separately.
LangMessage LangMessage::AuthMessage(std::string url) {
    LangMessage m(Kind::AuthMessage);
    m.url_ = std::move(url);
    return m;
}

// The code goes into the displayed text, the link does not. Both are plain strings, so swapped
// arguments would compile and show the link where the code belongs.
LangMessage LangMessage::DeviceAuthMessage(std::string url, std::string code) {
    LangMessage m(Kind::DeviceAuthMessage);
    m.url_ = std::move(url);
    m.code_ = std::move(code);
    return m;
}

// text_ also serves ProcessErrorCode and PackwizInstanceError; the kind tells what it holds. It is
// inserted as given in either language, so it must be fit for display already.
LangMessage LangMessage::AuthorizeUsing(std::string text) {
    LangMessage m(Kind::AuthorizeUsing);
    m.text_ = std::move(text);
    return m;
}

// Shares version_ with NeedJava, and both switches treat the two kinds alike. The version is text
// and is not checked to be a number.
LangMessage LangMessage::JavaInstalled(std::string version) {
    LangMessage m(Kind::JavaInstalled);
    m.version_ = std::move(version);
    return m;
}

LangMessage LangMessage::NeedJava(std::string version) {
    LangMessage m(Kind::NeedJava);
    m.version_ = std::move(version);
    return m;
}

// Takes finished text, not a number, so the caller decides how an exit status is worded.
LangMessage LangMessage::ProcessErrorCode(std::string text) {
    LangMessage m(Kind::ProcessErrorCode);
    m.text_ = std::move(text);
    return m;
}

// to_string puts the error text into the sentence unescaped, line breaks included, while debug()
// quotes and escapes it.
LangMessage LangMessage::PackwizInstanceError(std::string text) {
    LangMessage m(Kind::PackwizInstanceError);
    m.text_ = std::move(text);
    return m;
}

std::string LangMessage::to_string(Lang lang) const {
    const Row& r = row(kind_);
    // Every value other than English selects Russian, so a third language needs both a new column
    // and a new choice here.
    std::string_view text = lang == Lang::English ? r.english : r.russian;
    switch (kind_) {
        case Kind::DeviceAuthMessage:
            return fill(text, code_);
        case Kind::JavaInstalled:
        case Kind::NeedJava:
            return fill(text, version_);
        case Kind::AuthorizeUsing:
        case Kind::ProcessErrorCode:
        case Kind::PackwizInstanceError:
            return fill(text, text_);
        // AuthMessage lands here too, although it carries a link. A new kind with a "{}" in its
        // row needs a case above, or the user sees the braces.
        default:
            return std::string(text);
    }
}

// The row's name comes first, then the data: named fields in braces, a single unnamed text in
// parentheses. JavaInstalled("21") gives JavaInstalled { version: "21" } and
// AuthorizeUsing("Telegram") gives AuthorizeUsing("Telegram"). The doubled braces in the formats
// are fmt's escape for a single one.
std::string LangMessage::debug() const {
    std::string out(row(kind_).name);
    switch (kind_) {
        case Kind::AuthMessage:
            out += fmt::format(" {{ url: {} }}", as_literal(url_));
            break;
        case Kind::DeviceAuthMessage:
            out += fmt::format(" {{ url: {}, code: {} }}", as_literal(url_), as_literal(code_));
            break;
        case Kind::JavaInstalled:
        case Kind::NeedJava:
            out += fmt::format(" {{ version: {} }}", as_literal(version_));
            break;
        case Kind::AuthorizeUsing:
        case Kind::ProcessErrorCode:
        case Kind::PackwizInstanceError:
            out += fmt::format("({})", as_literal(text_));
            break;
        // A kind without data prints as its bare name, such as Retry. Because of this default the
        // compiler does not warn when a kind that carries data has no case.
        default:
            break;
    }
    return out;
}

}  // namespace launcher::lang
