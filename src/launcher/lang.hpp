// Every UI text, in English and Russian.
//
// Panels and tasks hold LangMessage values, never finished strings, so a change
// of language shows at the next frame, also in messages posted earlier.
#pragma once

#include <cstdint>
#include <string>

namespace launcher::lang {

// The UI language; the configuration stores it as "English" or "Russian".
enum class Lang { English, Russian };

class LangMessage {
  public:
    // Declaration order is the message index.
    enum class Kind : std::uint8_t {
        AuthMessage,
        DeviceAuthMessage,
        AuthTimeout,
        UnknownAuthError,
        AuthorizeUsing,
        Authorizing,
        SelectInstance,
        NotSelected,
        NoInstances,
        CheckingFiles,
        DownloadingFiles,
        SyncInstance,
        InstanceNotSynced,
        InstanceSynced,
        NoConnectionToSyncServer,
        InstanceSyncError,
        CheckingJava,
        DownloadingJava,
        JavaInstalled,
        NeedJava,
        UnknownErrorDownloadingJava,
        NoConnectionToJavaServer,
        UnknownJavaVersion,
        Settings,
        InstanceSettings,
        SelectedJavaPath,
        NoJavaPath,
        AllocatedMemory,
        SelectJavaPath,
        Launch,
        LaunchError,
        ProcessErrorCode,
        Running,
        LanguageName,
        DownloadingUpdate,
        CheckingForUpdates,
        Launching,
        ErrorCheckingForUpdates,
        ErrorDownloadingUpdate,
        NoConnectionToUpdateServer,
        ErrorReadOnly,
        ProceedToLauncher,
        Authorization,
        ForceOverwrite,
        ForceOverwriteWarning,
        KillMinecraft,
        HideLauncherAfterLaunch,
        DownloadAndLaunch,
        CancelLaunch,
        CancelDownload,
        Retry,
        OpenLogs,
        LoadingMetadata,
        MetadataErrorOffline,
        MetadataFetchError,
        NewInstance,
        NewInstanceName,
        GameVersion,
        Loader,
        LoaderVersion,
        InstanceNameExists,
        CreateInstance,
        CreatingInstance,
        Cancel,
        InstanceGenerateErrorOffline,
        InstanceGenerateError,
        LongTimeWarning,
        PackwizProvisioning,
        PackwizInstanceError,
        DeleteInstance,
        SelectInstanceToDelete,
        ConfirmDelete,
        Delete,
        AddAccount,
        SelectAccount,
        AddAndAuthenticate,
        Offline,
        FetchingRemote,
        ErrorFetchingRemote,
        InstanceSyncProgress,
        AddOfflineAccount,
        EnterNickname,
        GettingMetadata,
        NoMetadata,
        ReadLocalRemoteError,
        ReadLocalOffline,
        ErrorGettingMetadata,
        InvalidJavaInstallation,
        AddManifestUrl,
        ManifestSource,
        Default,
        CustomManifests,
        EnterManifestUrl,
        Add,
        OpenFailed,
        CredentialFileSetAside,
    };

    // Any kind; a data kind made this way carries empty texts.
    LangMessage(Kind kind) : kind_(kind) {}  // NOLINT: implicit, `bar.set_message(Kind::Launch)`

    // The messages that carry data.
    static LangMessage AuthMessage(std::string url);
    static LangMessage DeviceAuthMessage(std::string url, std::string code);
    static LangMessage AuthorizeUsing(std::string text);
    static LangMessage JavaInstalled(std::string version);
    static LangMessage NeedJava(std::string version);
    static LangMessage ProcessErrorCode(std::string text);
    static LangMessage PackwizInstanceError(std::string text);

    Kind kind() const { return kind_; }
    // The data; empty for kinds that do not carry that field.
    const std::string& url() const { return url_; }
    const std::string& code() const { return code_; }
    const std::string& version() const { return version_; }
    // The unnamed text of AuthorizeUsing, ProcessErrorCode and PackwizInstanceError.
    const std::string& text() const { return text_; }

    // The message's text in `lang`, its argument put in place of "{}".
    std::string to_string(Lang lang) const;
    // The variant name, named fields as `{ url: "..", code: ".." }`, an unnamed text
    // as `("..")`.
    std::string debug() const;

    bool operator==(const LangMessage&) const = default;

  private:
    Kind kind_;
    std::string url_;
    std::string code_;
    std::string version_;
    std::string text_;
};

}  // namespace launcher::lang
