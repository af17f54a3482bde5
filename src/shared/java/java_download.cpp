// The Java runtime download from the Azul Zulu package service.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shared/adaptive_download/errors.hpp"
#include "shared/archive.hpp"
#include "shared/base/file_lock.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/base/json.hpp"
#include "shared/base/text.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/java/java.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/platform/platform.hpp"

namespace shared::java {

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{30000};
// Tried in this order. Each text serves as query value, as file ending and as the key for the
// unpack format, where whatever is not "tar.gz" is taken as zip; a new type needs a change there
// too.
constexpr std::array<std::string_view, 2> ARCHIVE_TYPES = {"tar.gz", "zip"};
// A Java runtime unpacks to some hundred MB in a few thousand files.
constexpr archive::Limits JAVA_ARCHIVE_LIMITS{.max_bytes = 1ull << 30, .max_entries = 100000};

// A path that is removed, with everything in it, when this goes away.
class Scratch {
  public:
    // An empty path means that nothing is owned, and the destructor then does nothing.
    Scratch() = default;
    explicit Scratch(fs::path p) : path_(std::move(p)) {}
    // The source must end up empty, which a plain move of a path does not promise; otherwise its
    // destructor could delete what the new owner holds.
    Scratch(Scratch&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    Scratch& operator=(Scratch&& o) noexcept {
        // The path held before goes to `o` and is removed when `o` is destroyed, so assigning over
        // a full Scratch still cleans up.
        std::swap(path_, o.path_);
        return *this;
    }
    ~Scratch() {
        if (path_.empty()) return;
        std::error_code ec;
        // Errors are dropped, as a destructor has nobody to report them to. A path that has been
        // renamed away in the meantime is no error, and links inside are deleted without touching
        // what they point at.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

Result<Scratch> make_temp_dir(const fs::path& parent, std::string_view stem) {
    // mkdtemp writes the chosen name over the six X in place, so `tmpl` holds the real path
    // afterwards: ".staging-XXXXXX" may become ".staging-a1B2c3". The directory is open to its
    // owner only.
    std::string tmpl = (parent / fmt::format("{}XXXXXX", stem)).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return fail(errno_error(errno, "Failed to create a directory in " + parent.string()));
    return Scratch(fs::path(tmpl));
}

// The archive's own file: created afresh (never an existing file or link), so two
// downloads never write one file.
Result<std::pair<Scratch, files::Fd>> make_archive_file(const fs::path& java_dir,
                                                        std::string_view major,
                                                        std::string_view type) {
    auto temp = get_temp_dir();
    if (!temp)
        logs::get("shared::java")
            ->warn("Downloading Java into {} instead: {}", java_dir.string(),
                   temp.error().display());
    // Without a usable temporary directory the archive goes beside the runtimes, so that failure
    // costs a warning and not the download.
    const fs::path dir = temp ? *temp : java_dir;
    const std::string suffix = fmt::format(".{}", type);
    std::string tmpl = (dir / fmt::format("java_download.{}.XXXXXX{}", major, suffix)).string();
    // mkstemps must be told how many characters follow the X: 7 for ".tar.gz", 4 for ".zip". It
    // creates the file exclusively and gives it open for reading and writing, which lets a
    // duplicate of this descriptor read the archive later.
    files::Fd fd(::mkstemps(tmpl.data(), static_cast<int>(suffix.size())));
    if (fd.get() < 0) return fail(errno_error(errno, "Failed to create a file in " + dir.string()));
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    // The caller owns both halves: the Scratch deletes the file by name, the Fd holds it open.
    return std::pair(Scratch(fs::path(tmpl)), std::move(fd));
}

// The last path segment of the URL, decoded.
Result<std::string> file_name_of(const std::string& url) {
    // curl_url gives null when memory runs out; the check below covers that together with a URL
    // that does not parse.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail("Invalid download URL");
    char* raw = nullptr;
    // Only the path part is taken, so a query after the name does not count. It is decoded before
    // it is split, so an encoded "/" splits too and the result never holds one: "/a/b%2Fzulu.zip"
    // gives "zulu.zip".
    if (curl_url_get(u.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK || !raw)
        return fail(Error(JavaDownloadError::NoFileNameInURL));
    // curl allocated `raw`, so it is copied first and then given back with curl_free.
    std::string path = raw;
    curl_free(raw);
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that ends in "/" names no file.
    if (last.empty()) return fail(Error(JavaDownloadError::NoFileNameInURL));
    return last;
}

// Streams the archive into its file, hashing and counting on the way.
class ArchiveSink final : public http::StreamSink {
  public:
    // The sink borrows the descriptor and the progress handle, so both must outlive the transfer.
    // The path serves only to name the file in size errors.
    ArchiveSink(int fd, const progress::CounterHandle& progress, fs::path path,
                std::optional<std::uint64_t> size)
        : fd_(fd),
          progress_(progress),
          hasher_(files::HashAlgo::sha256),
          path_(std::move(path)),
          size_(size) {}

    Status on_head(const http::ResponseHead& head) override {
        // Only a success answer is a runtime; an error page must not replace one.
        if (head.status < 200 || head.status > 299)
            return fail(http::status_error(head.status, head.url));
        // An announced length above the listed size ends the transfer before any of the body is
        // written. A smaller one passes here, and check_size finds the shortfall at the end.
        if (size_ && head.content_length && *head.content_length > *size_)
            return fail(adaptive_download::SizeMismatch{path_, *size_, *head.content_length});
        progress_->set_length(head.content_length.value_or(0));
        return {};
    }
    Status on_chunk(std::string_view chunk) override {
        // A body past the size the metadata gives is cut off before it fills the disk.
        received_ += chunk.size();
        // The chunk is counted before it is written: with a listed size of 100 and 90 bytes
        // received, a chunk of 20 makes 110 and fails with none of its bytes on disk.
        if (size_ && received_ > *size_)
            return fail(adaptive_download::SizeMismatch{path_, *size_, received_});
        const char* p = chunk.data();
        std::size_t left = chunk.size();
        // write may take only part of the data, so the rest is offered again, and a call
        // interrupted by a signal is repeated. A result of 0 sets no errno and is reported as a
        // full disk, which also keeps the loop from spinning.
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fail(
                    errno_error(n < 0 ? errno : ENOSPC, "Failed to write the Java archive"));
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // Hashed only once the whole chunk is written, so after a complete transfer the digest
        // covers the bytes that went into the file, in order.
        hasher_.update(chunk);
        progress_->inc(chunk.size());
        return {};
    }
    std::string digest() { return hasher_.hex_digest(); }
    // The whole body arrived: it must have the size the metadata gives.
    Status check_size() const {
        // Without a listed size any length passes. A body that is too long has already failed in
        // on_chunk, so after a completed transfer this catches one that is too short.
        if (size_ && received_ != *size_)
            return fail(adaptive_download::SizeMismatch{path_, *size_, received_});
        return {};
    }

  private:
    // Not owned: download_java closes it once the transfer has ended.
    int fd_;
    const progress::CounterHandle& progress_;
    files::Hasher hasher_;
    fs::path path_;
    std::optional<std::uint64_t> size_;
    // Bytes handed to on_chunk, including those of a chunk that was then refused.
    std::uint64_t received_ = 0;
};

// What the list says about one archive. The hash and the size are optional, and the check that
// needs a missing one is skipped.
struct Package {
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
};

// The first package of the list for one archive type; none for an empty list.
Result<std::optional<Package>> query_package(const http::Client& client,
                                             const DownloadOptions& options, std::string_view major,
                                             std::string_view type, const std::stop_token& stop) {
    const std::string url = fmt::format("{}/metadata/v1/zulu/packages/?{}", options.api_base,
                                        get_java_download_params(major, type));
    // The status is not looked at: an error document is no array, and says so.
    http::Response response = TRY(client.get(url, {}, stop));
    json::Value doc = TRY(json::parse(text::lossy_utf8(response.body)));
    const json::Array* list = doc.array();
    if (!list) return fail(Error(JavaDownloadError::NoVersionsArray));
    // An empty list is an answer, not an error: the caller goes on to the next archive type.
    if (list->empty()) return std::optional<Package>();
    const json::Value& first = list->front();
    // `find` is asked only of an object, so an entry of another kind ends as a missing download
    // URL.
    const json::Value* download_url = first.object() ? first.find("download_url") : nullptr;
    if (!download_url || !download_url->string())
        return fail(Error(JavaDownloadError::NoDownloadURL));
    Package p{*download_url->string(), std::nullopt, std::nullopt};
    if (const json::Value* sha = first.find("sha256_hash");
        sha && sha->string() && !sha->string()->empty())
        p.sha256 = *sha->string();
    // Only a value parsed as an unsigned integer counts; a size given as text, for example, leaves
    // the field unset.
    if (const json::Value* size = first.find("size"))
        if (const auto* bytes = std::get_if<std::uint64_t>(&size->v)) p.size = *bytes;
    return std::optional(std::move(p));
}

// Moves the unpacked runtime to `target`, putting an old one aside first and
// back when the move fails.
Status replace_runtime(const fs::path& java_dir, const fs::path& unpacked, const fs::path& target) {
    // Holds the old runtime while the new one moves in. When this function returns after a
    // successful move, its destructor deletes the old runtime.
    Scratch aside;
    struct stat st {};
    // lstat looks at the entry itself, so a link at `target`, even a dangling one, is moved aside
    // as a link and not followed.
    if (::lstat(target.c_str(), &st) == 0) {
        // Made inside `java_dir` so that the renames stay on one file system. The old runtime has
        // to leave first because rename does not replace a directory that has content.
        aside = TRY(make_temp_dir(java_dir, ".old-"));
        if (::rename(target.c_str(), (aside.path() / "runtime").c_str()) != 0)
            return fail(
                errno_error(errno, "Failed to move the old Java runtime " + target.string()));
    }
    if (::rename(unpacked.c_str(), target.c_str()) != 0) {
        // Saved first, as the rename that puts the old runtime back may change errno.
        const int err = errno;
        if (!aside.path().empty()) ::rename((aside.path() / "runtime").c_str(), target.c_str());
        return fail(errno_error(err, "Failed to move the Java runtime to " + target.string()));
    }
    return {};
}

// Accepts "8" or "21" and refuses an empty text, "1.8", "-1", "../x" or more than nine digits. The
// directory name, the lock file's name and the query rely on this.
bool is_major(std::string_view major) {
    return !major.empty() && major.size() <= 9 &&
           std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new one. The return after it serves only values outside the enumeration.
std::string error_display(JavaDownloadError e) {
    switch (e) {
        case JavaDownloadError::UnsupportedArchitecture:
            return "Unsupported architecture";
        case JavaDownloadError::UnsupportedOS:
            return "Unsupported operating system";
        case JavaDownloadError::NoJavaVersionsAvailable:
            return "No Java versions available";
        case JavaDownloadError::InvalidDownloadedJava:
            return "Invalid downloaded Java";
        case JavaDownloadError::NoVersionsArray:
            return "No versions array";
        case JavaDownloadError::NoDownloadURL:
            return "No download URL";
        case JavaDownloadError::NoFileNameInURL:
            return "No file name in URL";
        case JavaDownloadError::NoFileExtensionInURL:
            return "No file extension in URL";
    }
    return "Java download error";
}

std::string error_debug(JavaDownloadError e) {
    switch (e) {
        case JavaDownloadError::UnsupportedArchitecture:
            return "UnsupportedArchitecture";
        case JavaDownloadError::UnsupportedOS:
            return "UnsupportedOS";
        case JavaDownloadError::NoJavaVersionsAvailable:
            return "NoJavaVersionsAvailable";
        case JavaDownloadError::InvalidDownloadedJava:
            return "InvalidDownloadedJava";
        case JavaDownloadError::NoVersionsArray:
            return "NoVersionsArray";
        case JavaDownloadError::NoDownloadURL:
            return "NoDownloadURL";
        case JavaDownloadError::NoFileNameInURL:
            return "NoFileNameInURL";
        case JavaDownloadError::NoFileExtensionInURL:
            return "NoFileExtensionInURL";
    }
    return "JavaDownloadError";
}

// An error here is not final for a download: make_archive_file logs it and falls back to the Java
// directory.
Result<fs::path> get_temp_dir() {
    fs::path dir = platform::temp_dir() / "temp_java_download";
    TRY(files::ensure_private_dir(dir));
    return dir;
}

// Only the version and the archive type vary; the system, the architecture and the package kind
// are fixed in the text. Both values go in as they are, so they must need no escaping, as is the
// case for the digits and the ARCHIVE_TYPES entries that download_java passes.
std::string get_java_download_params(std::string_view version, std::string_view archive_type) {
    return fmt::format(
        "java_version={}&os=macos&arch=x64&archive_type={}&java_package_type=jre&javafx_bundled="
        "false&latest=true&release_status=ga",
        version, archive_type);
}

Result<JavaInstallation> download_java(std::string_view major, const fs::path& java_dir,
                                       const progress::CounterHandle& progress,
                                       std::stop_token stop, const DownloadOptions& options) {
    // It names a directory and stands unescaped in the query.
    if (!is_major(major)) return fail("Invalid Java major version {:?}", major);
    // Must come before the lock, whose file lies in this directory.
    TRY(paths::ensure_dir(java_dir));
    const fs::path target = java_dir / std::string(major);
    const ProbeOptions probe{options.probe_limit, stop};

    http::ClientSettings settings;
    settings.connect_timeout = CONNECT_TIMEOUT;
    const http::Client client = TRY(http::Client::build(settings));

    // One download per (Java directory, major version), whether in this process or another.
    const files::FileLock lock =
        TRY(files::FileLock::acquire(java_dir / fmt::format(".{}.lock", major), stop, [&] {
            logs::get("shared::java")
                ->info("Waiting for another download of Java {} to end", major);
        }));
    // Only a caller that had to wait looks for an installed runtime. One that gets the lock at
    // once downloads even when `target` already exists, which is how a runtime is renewed.
    if (lock.waited()) {
        // Another download of this version has just ended; it may have installed it.
        if (auto done = get_installation(java_bin_path(target), probe);
            done && does_match(*done, major))
            return *done;
    }

    // Another type is tried only when the list is empty or the installed runtime does not answer;
    // other failures end the whole download. The Scratch objects belong to one pass, so the
    // archive and the staging directory are removed however that pass ends.
    for (std::string_view type : ARCHIVE_TYPES) {
        auto package = TRY(query_package(client, options, major, type, stop));
        if (!package) continue;

        // Checked before anything is fetched: the name of the top directory comes
        // from the URL and must be one plain name.
        const std::string file_name = TRY(file_name_of(package->url));
        const std::string ending = fmt::format(".{}", type);
        // The second test refuses a name that is nothing but the ending, such as ".zip", which
        // would leave no directory name.
        if (!file_name.ends_with(ending) || file_name.size() == ending.size())
            return fail(Error(JavaDownloadError::NoFileExtensionInURL));
        // "zulu21.tar.gz" loses 7 characters and gives "zulu21", the directory that the archive is
        // expected to hold at its top.
        const std::string top = file_name.substr(0, file_name.size() - ending.size());
        TRY(paths::check_component(top));

        auto [archive_file, fd] = TRY(make_archive_file(java_dir, major, type));
        ArchiveSink sink(fd.get(), progress, archive_file.path(), package->size);
        // The result is kept, not returned at once, and is looked at after the descriptor is
        // closed.
        auto fetched = client.get_stream(package->url, sink, {}, stop);
        // The unpack reads the bytes that were hashed on their way in through this
        // descriptor, never the file opened again by its name. The writing one is
        // closed to learn of a failed write.
        const files::Fd archive_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        // Saved before the close below, which may change errno.
        const int dup_error = errno;
        const std::error_code closed = fd.close();
        // The transfer's own error is reported ahead of a failed close or duplicate, as it says
        // best why there is no archive.
        if (!fetched) return fail(std::move(fetched).error());
        if (closed) return fail(io_error(closed).context("Failed to write the Java archive"));
        if (archive_fd.get() < 0)
            return fail(errno_error(dup_error, "Failed to read the Java archive"));
        progress->finish();
        // Size and hash are both checked before anything is unpacked.
        TRY(sink.check_size());
        if (package->sha256) {
            // The digests are compared as text, so the listed one is put in lower case first:
            // "AB12" becomes "ab12".
            std::string expected = *package->sha256;
            std::transform(expected.begin(), expected.end(), expected.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string computed = sink.digest();
            if (computed != expected)
                return fail(Error(
                    adaptive_download::HashMismatch{archive_file.path(), expected, computed}));
        }

        // Placed in `java_dir` and not in the temporary directory, because replace_runtime renames
        // out of it and rename fails across file systems.
        Scratch staging = TRY(make_temp_dir(java_dir, ".staging-"));
        const auto format = type == "tar.gz" ? archive::Format::TarGz : archive::Format::Zip;
        TRY(archive::extract_fd(archive_fd.get(), format, staging.path(), JAVA_ARCHIVE_LIMITS,
                                {{}, stop}));

        const fs::path unpacked = staging.path() / top;
        struct stat st {};
        // lstat does not follow links, so a link of the expected name is refused; it must be a
        // real directory.
        if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("The Java archive holds no directory {:?}", top);
        // The new runtime is started from staging while the old one is still in place, so one that
        // does not run or has the wrong version leaves `target` untouched.
        auto fresh = get_installation(java_bin_path(unpacked), probe);
        if (!fresh || !does_match(*fresh, major)) {
            // A stopped probe gives no installation either, so the stop is asked about first; a
            // cancelled download would otherwise be reported as an invalid runtime.
            if (stop.stop_requested()) return fail(cancelled());
            return fail(Error(JavaDownloadError::InvalidDownloadedJava));
        }

        TRY(replace_runtime(java_dir, unpacked, target));
        // Probed again at its final place, since `fresh` holds the path in staging, which no
        // longer exists after the move.
        if (auto installed = get_installation(java_bin_path(target), probe)) return *installed;
        if (stop.stop_requested()) return fail(cancelled());
    }
    // Reached when no archive type led to a runtime that answered, be it through empty lists or a
    // failed last probe.
    return fail(Error(JavaDownloadError::NoJavaVersionsAvailable));
}

}  // namespace shared::java
