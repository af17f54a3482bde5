/*
 * Checks the launcher's messages in English and Russian against a table of expected texts. The
 * table ties each kind to its number, name and both texts, and one test walks it whole, building a
 * message for each row through with_placeholder(). The other tests look at what the table cannot
 * show: how arguments are inserted, that links stay out of the text, how copies and comparison
 * behave, and the debug form. They share no state and can run in any order.
 */
#include "launcher/lang.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using launcher::lang::Lang;
using launcher::lang::LangMessage;
using K = LangMessage::Kind;

// One row of the table: a kind with all that is expected of it. The columns are filled by
// position, and the last three are all plain strings, so swapping two of them compiles and shows
// only when the test runs.
struct Expected {
    // Written out by hand and compared with the enum's value, so inserting or moving an enumerator
    // makes the rows after it fail.
    int index;
    K kind;
    // The enumerator's spelling, which the debug form has to begin with.
    const char* name;
    // For a kind with an argument, "{}" marks its place in the text. It is compared literally, not
    // formatted.
    const char* english;
    const char* russian;
};

// The texts with "{}" where the argument goes.
// clang-format off
const Expected TEXTS[] = {
    {0, K::AuthMessage, "AuthMessage", "Authorize in the browser window.\nOr open the link manually.", "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
    {1, K::DeviceAuthMessage, "DeviceAuthMessage", "Authorize in the browser window.\nOr open the link manually and enter the code: {}", "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную и введите код: {}"},
    {2, K::AuthTimeout, "AuthTimeout", "Authorization timeout", "Превышено время авторизации"},
    {3, K::UnknownAuthError, "UnknownAuthError", "Authorization error", "Ошибка авторизации"},
    {4, K::AuthorizeUsing, "AuthorizeUsing", "Authorize using {}", "Авторизуйтесь через {}"},
    {5, K::Authorizing, "Authorizing", "Authorizing...", "Авторизация..."},
    {6, K::SelectInstance, "SelectInstance", "Select instance:", "Выберите версию:"},
    {7, K::NotSelected, "NotSelected", "Not selected", "Не выбрано"},
    {8, K::NoInstances, "NoInstances", "No instances fetched", "Список версий пуст"},
    {9, K::CheckingFiles, "CheckingFiles", "Checking files...", "Проверка файлов..."},
    {10, K::DownloadingFiles, "DownloadingFiles", "Downloading files...", "Загрузка файлов..."},
    {11, K::SyncInstance, "SyncInstance", "Sync instance", "Синхронизировать версию"},
    {12, K::InstanceNotSynced, "InstanceNotSynced", "Instance not synced", "Версия не синхронизирована"},
    {13, K::InstanceSynced, "InstanceSynced", "Instance up-to-date", "Версия синхронизирована"},
    {14, K::NoConnectionToSyncServer, "NoConnectionToSyncServer", "No connection to instance sync server", "Нет подключения к серверу синхронизации версий"},
    {15, K::InstanceSyncError, "InstanceSyncError", "Error syncing instance", "Ошибка синхронизации версии"},
    {16, K::CheckingJava, "CheckingJava", "Checking Java...", "Проверка Java..."},
    {17, K::DownloadingJava, "DownloadingJava", "Downloading Java...", "Загрузка Java..."},
    {18, K::JavaInstalled, "JavaInstalled", "Java {} installed", "Java {} установлена"},
    {19, K::NeedJava, "NeedJava", "Java {} not installed", "Java {} не установлена"},
    {20, K::UnknownErrorDownloadingJava, "UnknownErrorDownloadingJava", "Error downloading Java", "Ошибка загрузки Java"},
    {21, K::NoConnectionToJavaServer, "NoConnectionToJavaServer", "No connection to Java download server", "Нет подключения к серверу загрузки Java"},
    {22, K::UnknownJavaVersion, "UnknownJavaVersion", "Unknown Java version", "Неизвестная версия Java"},
    {23, K::Settings, "Settings", "Settings", "Настройки"},
    {24, K::InstanceSettings, "InstanceSettings", "Instance settings", "Настройки версии"},
    {25, K::SelectedJavaPath, "SelectedJavaPath", "Selected Java path:", "Выбранный путь к Java:"},
    {26, K::NoJavaPath, "NoJavaPath", "No Java path selected", "Путь к Java не выбран"},
    {27, K::AllocatedMemory, "AllocatedMemory", "Allocated memory", "Выделенная память"},
    {28, K::SelectJavaPath, "SelectJavaPath", "Select Java path", "Выберите путь к Java"},
    {29, K::Launch, "Launch", "Launch", "Запустить"},
    {30, K::LaunchError, "LaunchError", "Error launching", "Ошибка запуска"},
    {31, K::ProcessErrorCode, "ProcessErrorCode", "Process exited with code: {}", "Процесс завершился с кодом: {}"},
    {32, K::Running, "Running", "Running...", "Запущено..."},
    {33, K::LanguageName, "LanguageName", "English", "Русский"},
    {34, K::DownloadingUpdate, "DownloadingUpdate", "Downloading update...", "Загрузка обновления..."},
    {35, K::CheckingForUpdates, "CheckingForUpdates", "Checking for updates...", "Проверка обновлений..."},
    {36, K::Launching, "Launching", "Launching...", "Запуск..."},
    {37, K::ErrorCheckingForUpdates, "ErrorCheckingForUpdates", "Error checking for updates", "Ошибка проверки обновлений"},
    {38, K::ErrorDownloadingUpdate, "ErrorDownloadingUpdate", "Error downloading update", "Ошибка загрузки обновления"},
    {39, K::NoConnectionToUpdateServer, "NoConnectionToUpdateServer", "No connection to update server", "Нет подключения к серверу обновлений"},
    {40, K::ErrorReadOnly, "ErrorReadOnly", "Error: read-only mode. If running from a disk image, copy to Applications", "Ошибка: режим только для чтения. Если лаунчер запущен из образа диска, скопируйте в Applications"},
    {41, K::ProceedToLauncher, "ProceedToLauncher", "Proceed to launcher", "Перейти к лаунчеру"},
    {42, K::Authorization, "Authorization", "Authorization", "Авторизация"},
    {43, K::ForceOverwrite, "ForceOverwrite", "Overwrite optional files", "Перезаписать необязательные файлы"},
    {44, K::ForceOverwriteWarning, "ForceOverwriteWarning", "Warning: this may overwrite such files as configs, server list, etc.", "Внимание: это может перезаписать такие файлы как настройки, список серверов и т.д."},
    {45, K::KillMinecraft, "KillMinecraft", "Kill Minecraft", "Закрыть Minecraft"},
    {46, K::HideLauncherAfterLaunch, "HideLauncherAfterLaunch", "Hide launcher after launch", "Скрыть лаунчер после запуска"},
    {47, K::DownloadAndLaunch, "DownloadAndLaunch", "Download and launch", "Загрузить и запустить"},
    {48, K::CancelLaunch, "CancelLaunch", "Cancel launch", "Отменить запуск"},
    {49, K::CancelDownload, "CancelDownload", "Cancel download", "Отменить загрузку"},
    {50, K::Retry, "Retry", "Retry", "Попробовать снова"},
    {51, K::OpenLogs, "OpenLogs", "Open logs folder", "Открыть папку с логами"},
    {52, K::LoadingMetadata, "LoadingMetadata", "Loading metadata...", "Загрузка метаданных..."},
    {53, K::MetadataErrorOffline, "MetadataErrorOffline", "No connection to metadata server", "Нет подключения к серверу метаданных"},
    {54, K::MetadataFetchError, "MetadataFetchError", "Error fetching metadata", "Ошибка получения метаданных"},
    {55, K::NewInstance, "NewInstance", "New instance", "Новая версия"},
    {56, K::NewInstanceName, "NewInstanceName", "New instance name", "Название новой версии"},
    {57, K::GameVersion, "GameVersion", "Game version", "Версия игры"},
    {58, K::Loader, "Loader", "Loader", "Лоадер"},
    {59, K::LoaderVersion, "LoaderVersion", "Loader version", "Версия лоадера"},
    {60, K::InstanceNameExists, "InstanceNameExists", "Instance name already exists", "Версия с таким именем уже существует"},
    {61, K::CreateInstance, "CreateInstance", "Create instance", "Создать версию"},
    {62, K::CreatingInstance, "CreatingInstance", "Creating instance...", "Создание версии..."},
    {63, K::Cancel, "Cancel", "Cancel", "Отмена"},
    {64, K::InstanceGenerateErrorOffline, "InstanceGenerateErrorOffline", "Error generating instance: no connection", "Ошибка создания версии: нет подключения"},
    {65, K::InstanceGenerateError, "InstanceGenerateError", "Error generating instance", "Ошибка создания версии"},
    {66, K::LongTimeWarning, "LongTimeWarning", "This may take a couple of minutes", "Это может занять несколько минут"},
    {67, K::PackwizProvisioning, "PackwizProvisioning", "Preparing packwiz pack...", "Подготовка packwiz-сборки..."},
    {68, K::PackwizInstanceError, "PackwizInstanceError", "Error creating packwiz instance: {}", "Ошибка создания packwiz-версии: {}"},
    {69, K::DeleteInstance, "DeleteInstance", "Delete instance", "Удалить версию"},
    {70, K::SelectInstanceToDelete, "SelectInstanceToDelete", "Select instance to delete", "Выберите версию для удаления"},
    {71, K::ConfirmDelete, "ConfirmDelete", "I understand that this action is irreversible", "Я понимаю, что назад пути нет"},
    {72, K::Delete, "Delete", "Delete", "Удалить"},
    {73, K::AddAccount, "AddAccount", "Add account", "Добавить аккаунт"},
    {74, K::SelectAccount, "SelectAccount", "Select account", "Выберите аккаунт"},
    {75, K::AddAndAuthenticate, "AddAndAuthenticate", "Add and authenticate", "Добавить и авторизоваться"},
    {76, K::Offline, "Offline", "Offline", "Офлайн"},
    {77, K::FetchingRemote, "FetchingRemote", "Fetching...", "Загрузка..."},
    {78, K::ErrorFetchingRemote, "ErrorFetchingRemote", "Error fetching", "Ошибка загрузки"},
    {79, K::InstanceSyncProgress, "InstanceSyncProgress", "Instance sync progress", "Прогресс синхронизации версии"},
    {80, K::AddOfflineAccount, "AddOfflineAccount", "Add offline account", "Добавить офлайн аккаунт"},
    {81, K::EnterNickname, "EnterNickname", "Enter nickname", "Введите никнейм"},
    {82, K::GettingMetadata, "GettingMetadata", "Getting metadata...", "Получение метаданных..."},
    {83, K::NoMetadata, "NoMetadata", "No metadata", "Метаданные отсутствуют"},
    {84, K::ReadLocalRemoteError, "ReadLocalRemoteError", "Local metadata (fetch error)", "Локальные метаданные (ошибка загрузки)"},
    {85, K::ReadLocalOffline, "ReadLocalOffline", "Local metadata (offline)", "Локальные метаданные (офлайн)"},
    {86, K::ErrorGettingMetadata, "ErrorGettingMetadata", "Error getting metadata", "Ошибка получения метаданных"},
    {87, K::InvalidJavaInstallation, "InvalidJavaInstallation", "Invalid Java Installation", "Неверная установка Java"},
    {88, K::AddManifestUrl, "AddManifestUrl", "➕ Add manifest URL", "➕ Добавить URL-адрес манифеста"},
    {89, K::ManifestSource, "ManifestSource", "Manifest source", "Источник манифеста"},
    {90, K::Default, "Default", "Default", "По умолчанию"},
    {91, K::CustomManifests, "CustomManifests", "Custom manifests:", "Custom manifests:"},
    {92, K::EnterManifestUrl, "EnterManifestUrl", "Enter manifest URL", "Введите URL-адрес манифеста"},
    {93, K::Add, "Add", "Add", "Добавить"},
    {94, K::OpenFailed, "OpenFailed", "Could not open: no program to open it with, or it failed", "Не удалось открыть: нет программы для открытия, или она не сработала"},
    {95, K::CredentialFileSetAside, "CredentialFileSetAside", "Saved sign-ins could not be read: the damaged file was kept aside. Sign in again to the accounts that were in it.", "Не удалось прочитать сохранённые входы: повреждённый файл сохранён отдельно. Войдите снова в аккаунты, которые были в нём."},
};
// clang-format on

// A data message whose argument is "{}", which gives back the bare text because an
// argument is not scanned again.
LangMessage with_placeholder(K kind) {
    // Only kinds that carry data need a case of their own. Passing "{}" as the data lets one
    // comparison serve all rows: "Java {} installed" with "{}" put in gives "Java {} installed"
    // again, which is exactly the text in the table.
    switch (kind) {
        case K::AuthMessage:
            // The argument is the link, and this text has no place for it, so the "{}" must not
            // turn up in the result.
            return LangMessage::AuthMessage("{}");
        case K::DeviceAuthMessage:
            // The link comes first and the code second. Only the code is shown, so it alone is
            // "{}"; a link that got into the text would break the comparison.
            return LangMessage::DeviceAuthMessage("https://x", "{}");
        case K::AuthorizeUsing:
            return LangMessage::AuthorizeUsing("{}");
        case K::JavaInstalled:
            return LangMessage::JavaInstalled("{}");
        case K::NeedJava:
            return LangMessage::NeedJava("{}");
        case K::ProcessErrorCode:
            return LangMessage::ProcessErrorCode("{}");
        case K::PackwizInstanceError:
            return LangMessage::PackwizInstanceError("{}");
        default:
            // The bare kind converts to a message without data.
            return kind;
    }
}

// Walks the whole table and checks number, kind, both texts and the start of the debug form of
// each row. A new message therefore needs a row in the table, and the counts in this test have to
// grow with it.
TEST(LangMessageTest, EveryMessageHasItsTextsInOrder) {
    // Fatal, because a table of another length makes the remaining checks pointless. 96 rows
    // correspond to the numbers 0 to 95.
    ASSERT_EQ(std::size(TEXTS), 96u);
    // Collects the numbers met. A set drops repeats, so a row entered twice would leave 95 entries
    // instead of 96.
    std::set<int> seen;
    for (const auto& e : TEXTS) {
        // Names the row in a failure, since all rows go through the same lines.
        SCOPED_TRACE(e.name);
        // Pins the enum's numeric values and not just its names, so reordering the enumerators
        // fails even if every text still fits its kind.
        EXPECT_EQ(static_cast<int>(e.kind), e.index);
        seen.insert(e.index);
        LangMessage m = with_placeholder(e.kind);
        // Guards the helper as well: a case in its switch that built the wrong message is caught
        // here, before the texts are compared.
        EXPECT_EQ(m.kind(), e.kind);
        EXPECT_EQ(m.to_string(Lang::English), e.english);
        EXPECT_EQ(m.to_string(Lang::Russian), e.russian);
        // Only the beginning is compared, because kinds with data go on after the name. For
        // JavaInstalled the first 13 characters are taken and the version field behind them is
        // ignored. The complete forms are checked in the DebugForm test.
        EXPECT_EQ(m.debug().substr(0, std::string(e.name).size()), e.name);
    }
    // Together with the largest value below, this rules out repeats and gaps: 96 different numbers
    // from zero up, of which the highest is 95, must be all of 0 to 95.
    EXPECT_EQ(seen.size(), 96u);
    EXPECT_EQ(*seen.rbegin(), 95);
}

// Uses realistic arguments and some awkward ones, with the full text expected in both languages.
// The helper's "{}" would look the same whether or not it had been replaced, so real values are
// needed to prove the insertion.
TEST(LangMessageTest, DataGoesInPlaceOfThePlaceholder) {
    struct Case {
        LangMessage message;
        const char* english;
        const char* russian;
    };
    // The awkward rows are the link containing "{}", which leaves the text unchanged, and the pack
    // error with a line break, quotes and "{:>10}", which must come out character for character
    // and not be taken as a format. An empty version is inserted as it is, leaving the two spaces
    // around it: "Java  installed".
    const Case cases[] = {
        {LangMessage::AuthMessage("https://login.example/a?b={}"),
         "Authorize in the browser window.\nOr open the link manually.",
         "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную."},
        {LangMessage::DeviceAuthMessage("https://login.example/device", "AB12-CD34"),
         "Authorize in the browser window.\nOr open the link manually and enter the code: "
         "AB12-CD34",
         "Авторизуйтесь в открывшемся окне браузера.\nИли откройте ссылку вручную и введите "
         "код: AB12-CD34"},
        {LangMessage::AuthorizeUsing("Ely.by"), "Authorize using Ely.by",
         "Авторизуйтесь через Ely.by"},
        {LangMessage::JavaInstalled("17.0.8"), "Java 17.0.8 installed", "Java 17.0.8 установлена"},
        {LangMessage::NeedJava("21"), "Java 21 not installed", "Java 21 не установлена"},
        {LangMessage::ProcessErrorCode("-1"), "Process exited with code: -1",
         "Процесс завершился с кодом: -1"},
        {LangMessage::PackwizInstanceError("bad pack"), "Error creating packwiz instance: bad pack",
         "Ошибка создания packwiz-версии: bad pack"},
        // Inserted text is not scanned again and is not escaped.
        {LangMessage::ProcessErrorCode("{}"), "Process exited with code: {}",
         "Процесс завершился с кодом: {}"},
        {LangMessage::PackwizInstanceError("a\n{} \"b\" {:>10}"),
         "Error creating packwiz instance: a\n{} \"b\" {:>10}",
         "Ошибка создания packwiz-версии: a\n{} \"b\" {:>10}"},
        {LangMessage::JavaInstalled(""), "Java  installed", "Java  установлена"},
    };
    for (const auto& c : cases) {
        // The debug form shows the kind together with its data, which tells apart rows of the same
        // kind, such as the two process exit codes.
        SCOPED_TRACE(c.message.debug());
        EXPECT_EQ(c.message.to_string(Lang::English), c.english);
        EXPECT_EQ(c.message.to_string(Lang::Russian), c.russian);
    }
}

// The user is told to open a link, yet the text does not contain it. Whoever displays the message
// has to take the link from url(), and this holds in both languages.
TEST(LangMessageTest, LinkIsNeverInTheText) {
    auto m = LangMessage::DeviceAuthMessage("https://login.example/device", "XYZ");
    for (Lang lang : {Lang::English, Lang::Russian}) {
        // Searching for the host name alone also catches a link that was shortened or had its
        // scheme removed.
        EXPECT_EQ(m.to_string(lang).find("login.example"), std::string::npos);
    }
    // What is left out of the text is still carried by the message, unchanged and apart from the
    // code.
    EXPECT_EQ(m.url(), "https://login.example/device");
    EXPECT_EQ(m.code(), "XYZ");
}

// Spells out details of single texts that a glance at the table would pass over.
TEST(LangMessageTest, FixedTextsThatAreEasyToGetWrong) {
    LangMessage plus(K::AddManifestUrl);
    // substr counts bytes, not characters: the plus sign takes three bytes in UTF-8 and the space
    // one, hence 4. The escapes pin the exact bytes, so a similar-looking sign would fail.
    EXPECT_EQ(plus.to_string(Lang::English).substr(0, 4), "\xE2\x9E\x95 ");
    EXPECT_EQ(plus.to_string(Lang::Russian).substr(0, 4), "\xE2\x9E\x95 ");
    // The Russian text is the same as the English one, so a translation added here would fail the
    // test.
    EXPECT_EQ(LangMessage(K::CustomManifests).to_string(Lang::Russian), "Custom manifests:");
    // The last letter of "Applications": the text ends without a full stop.
    EXPECT_EQ(LangMessage(K::ErrorReadOnly).to_string(Lang::English).back(), 's');
    // Each language names itself, so this message depends on the language asked for, like the
    // others, and "Russian" is never the answer.
    EXPECT_EQ(LangMessage(K::LanguageName).to_string(Lang::English), "English");
    EXPECT_EQ(LangMessage(K::LanguageName).to_string(Lang::Russian), "Русский");
}

// A copy owns its data, and equality looks at the kind and the argument together.
TEST(LangMessageTest, CopiesAreIndependent) {
    auto original = LangMessage::JavaInstalled("17");
    LangMessage copy = original;
    EXPECT_EQ(copy, original);
    // Assigning to the copy must leave the original alone; the texts below would both say 21 if
    // the two shared their data.
    copy = LangMessage::JavaInstalled("21");
    EXPECT_EQ(original.to_string(Lang::English), "Java 17 installed");
    EXPECT_EQ(copy.to_string(Lang::English), "Java 21 installed");
    EXPECT_NE(copy, original);
    // The argument "17" is the same in both and only the kind differs, so comparing the arguments
    // alone would wrongly call them equal.
    EXPECT_NE(LangMessage::NeedJava("17"), original);
}

// Pins the complete debug text for each shape: a bare name without data, named fields in braces
// for links, codes and versions, and a single value in parentheses for the rest.
TEST(LangMessageTest, DebugForm) {
    struct Case {
        LangMessage message;
        const char* debug;
    };
    // The last row covers escaping: a quote, a line break and a backslash in the argument come out
    // as \", \n and \\, so the form stays on one line. That differs from to_string(), which
    // inserts the same characters untouched.
    const Case cases[] = {
        {K::Launch, "Launch"},
        {LangMessage::AuthMessage("https://a.example/x"),
         "AuthMessage { url: \"https://a.example/x\" }"},
        {LangMessage::DeviceAuthMessage("u", "c"), "DeviceAuthMessage { url: \"u\", code: \"c\" }"},
        {LangMessage::JavaInstalled("17"), "JavaInstalled { version: \"17\" }"},
        {LangMessage::NeedJava("8"), "NeedJava { version: \"8\" }"},
        {LangMessage::AuthorizeUsing("Microsoft"), "AuthorizeUsing(\"Microsoft\")"},
        {LangMessage::ProcessErrorCode("1"), "ProcessErrorCode(\"1\")"},
        {LangMessage::PackwizInstanceError("say \"no\"\n\\"),
         "PackwizInstanceError(\"say \\\"no\\\"\\n\\\\\")"},
    };
    // No trace is needed here, as a failure already prints both debug texts and so names the
    // message.
    for (const auto& c : cases) EXPECT_EQ(c.message.debug(), c.debug);
}

}  // namespace
