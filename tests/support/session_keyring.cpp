#include "support/session_keyring.hpp"

#if !defined(__APPLE__)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded machine with two slow cores still starts both in well under it.
constexpr auto START_LIMIT = 60s;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// argv, stdin from `in_fd` (or /dev/null), fd 3 from `fd3` (or none), stdout and
// stderr appended to `log`.
shared::Result<pid_t> spawn(const std::vector<std::string>& args, int in_fd, int fd3,
                            const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return shared::fail("cannot start {}: {}", args[0], std::strerror(rc));
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The first line the bus writes on `fd`: its address.
shared::Result<std::string> read_address(int fd) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return shared::fail("the bus wrote no address");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return shared::fail("the bus wrote no address");
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return shared::fail("the bus ended before writing its address");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.substr(0, out.find('\n'));
}

bool secrets_owned(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    bool owned = false;
    if (reply) {
        gboolean b = FALSE;
        g_variant_get(reply, "(b)", &b);
        owned = b;
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
}

}  // namespace

shared::Result<std::unique_ptr<SessionKeyring>> SessionKeyring::start(const fs::path& dir,
                                                                      bool with_keyring) {
    std::unique_ptr<SessionKeyring> k(new SessionKeyring());
    fs::create_directories(dir);
    const fs::path log = dir / "daemons.log";
    const fs::path config = dir / "session.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:dir="
            << dir.string()
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto with_log = [&](std::string what) {
        return shared::fail("{}; daemons wrote: {}", what, file_text(log));
    };

    int address_pipe[2];
    if (::pipe2(address_pipe, O_CLOEXEC) != 0) return shared::fail("pipe failed");
    auto bus = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                      "--print-address=3"},
                     -1, address_pipe[1], log);
    ::close(address_pipe[1]);
    if (!bus) {
        ::close(address_pipe[0]);
        return shared::fail(std::move(bus).error());
    }
    k->bus_pid_ = *bus;
    auto address = read_address(address_pipe[0]);
    ::close(address_pipe[0]);
    if (!address) return with_log(address.error().display());
    k->address_ = *address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", k->address_.c_str(), 1);
    if (!with_keyring) return k;

    // --unlock reads the login keyring's password from stdin, creating the keyring.
    int password_pipe[2];
    if (::pipe2(password_pipe, O_CLOEXEC) != 0) return shared::fail("pipe failed");
    auto keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              password_pipe[0], -1, log);
    ::close(password_pipe[0]);
    if (!keyring) {
        ::close(password_pipe[1]);
        return shared::fail(std::move(keyring).error());
    }
    k->keyring_pid_ = *keyring;
    const std::string password = "test-keyring";
    (void)!::write(password_pipe[1], password.data(), password.size());
    ::close(password_pipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (!secrets_owned(k->address_)) {
        int status = 0;
        if (::waitpid(k->keyring_pid_, &status, WNOHANG) == k->keyring_pid_) {
            k->keyring_pid_ = -1;
            return with_log("gnome-keyring-daemon ended");
        }
        if (std::chrono::steady_clock::now() > deadline)
            return with_log("gnome-keyring-daemon did not take the Secret Service name");
        std::this_thread::sleep_for(20ms);
    }
    return k;
}

SessionKeyring::~SessionKeyring() {
    stop(keyring_pid_);
    stop(bus_pid_);
}

}  // namespace test_support
#else
namespace test_support {
shared::Result<std::unique_ptr<SessionKeyring>> SessionKeyring::start(const std::filesystem::path&,
                                                                      bool) {
    return shared::fail("no Secret Service on macOS");
}
SessionKeyring::~SessionKeyring() = default;
}  // namespace test_support
#endif
