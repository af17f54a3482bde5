/*
 * Runs a private dbus-daemon, and on request a gnome-keyring-daemon, as child processes of the
 * test. The bus comes first: the address it prints through a pipe is stored in the object and
 * exported to the environment, where the keyring finds it. start() then polls the bus until the
 * keyring owns its name. The process ids live in the SessionKeyring, so an early return destroys
 * it and kills whatever was already started. watch_calls() opens a further connection to the
 * stored address. On macOS both entry points only return an error.
 */
#include "support/session_keyring.hpp"

#if !defined(__APPLE__)
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to the children as their environment, so a setenv() made in this process before a spawn
// reaches them.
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
    // The child carries out these actions in the order they are added, before the program is
    // loaded.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate made by dup2 has no close-on-exec flag, although the pipe ends passed in have
    // it. The child therefore sees the pipe at this number only.
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    // Both daemons open the same log, so O_APPEND is needed to keep one from overwriting what the
    // other wrote. Descriptor 1 must be open before the next action copies it to 2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The pointers borrow from `args`, which outlives the spawn call; the null at the end marks
    // the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) return shared::fail("cannot start {}: {}", args[0], std::strerror(rc));
    return pid;
}

// Kills a child and reaps it, so no zombie stays behind. The guard matters: kill() with 0 or -1
// would signal the whole process group or every process it may reach, and -1 is the value of a pid
// never set.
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
    // One deadline covers all reads together. If half a line arrives after 2 s, the next poll
    // waits at most 58000 ms, not another 60 s.
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return shared::fail("the bus wrote no address");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal is no failure: the loop goes round and works out the remaining time again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return shared::fail("the bus wrote no address");
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero bytes means that no process holds the write end any more. This only works because
        // start() closes its own copy before calling here.
        if (n <= 0) return shared::fail("the bus ended before writing its address");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.substr(0, out.find('\n'));
}

// Asks the bus whether somebody owns the Secret Service name. A failed connection or call also
// gives false, so the polling loop in start() simply tries again.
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
        // GVariant writes a "b" as a gboolean, which is an int. Passing the address of a C++ bool
        // would let it write past the variable.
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

// The message bus flag makes GDBus register with the bus (its Hello call) before returning. On
// null, `error` is set and the caller must free it.
GDBusConnection* connect_to(const std::string& address, GError** error) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// A monitor connection: the bus hands it a copy of every method call, in the order the
// bus routes them. GDBus runs the filter on its own thread.
class MonitoredCalls final : public SessionKeyring::Calls {
  public:
    MonitoredCalls(std::string address, std::string member)
        : address_(std::move(address)), member_(std::move(member)) {}
    ~MonitoredCalls() override {
        // Null when start() could not connect; then there is nothing to undo.
        if (!monitor_) return;
        // The filter holds a bare pointer to this object, so it is taken off before the connection
        // is closed.
        g_dbus_connection_remove_filter(monitor_, filter_);
        g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
        g_object_unref(monitor_);
    }

    shared::Status start() {
        GError* error = nullptr;
        monitor_ = connect_to(address_, &error);
        if (!monitor_) return failed("connect", error);
        // Dropped on a close of the bus: a test process must not end with it.
        g_dbus_connection_set_exit_on_close(monitor_, FALSE);
        // Installed before BecomeMonitor, so that the first copied call already meets the filter.
        filter_ = g_dbus_connection_add_filter(monitor_, &MonitoredCalls::filter, this, nullptr);
        GVariantBuilder rules;
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&rules, "s", "type='method_call'");
        // From this call on the bus only delivers to the connection and accepts no more messages
        // from it. That is why count() needs a second connection.
        GVariant* reply = g_dbus_connection_call_sync(
            monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", &rules, 0u),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) return failed("BecomeMonitor", error);
        g_variant_unref(reply);
        return {};
    }

    shared::Result<int> count() override {
        // The number makes each marker of this object new: "vorn.test.marker1", then
        // "vorn.test.marker2". A marker left in last_marker_ by an earlier count() can therefore
        // not end the wait too soon.
        const std::string marker = "vorn.test.marker" + std::to_string(++markers_);
        GError* error = nullptr;
        GDBusConnection* c = connect_to(address_, &error);
        if (!c) return failed("connect", error);
        g_dbus_connection_set_exit_on_close(c, FALSE);
        // Answered with an error (nobody owns that name); only its passing counts.
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", marker.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        std::unique_lock lock(mutex_);
        // The marker may have passed before the wait begins; the predicate is tested first, so
        // that case returns at once. As the filter handles messages in bus order, calls routed
        // before the marker are in calls_ by now.
        if (!seen_.wait_for(lock, START_LIMIT, [&] { return last_marker_ == marker; }))
            return shared::fail("the bus monitor never saw its own call");
        return calls_;
    }

  private:
    static std::unexpected<shared::Error> failed(const char* what, GError* error) {
        // The text is copied before the error that owns it is freed. The caller's pointer must not
        // be used afterwards.
        std::string text = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return shared::fail("bus monitor: {} failed: {}", what, text);
    }

    // Runs for messages in both directions. It owns `message`: it either hands it back for normal
    // handling or releases it and returns null.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self_pointer) {
        auto* self = static_cast<MonitoredCalls*>(self_pointer);
        // Outgoing calls pass through here too, such as the BecomeMonitor call itself, and must
        // not be counted.
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const char* member = g_dbus_message_get_member(message);
            std::lock_guard lock(self->mutex_);
            if (member && self->member_ == member) ++self->calls_;
            GVariant* body = g_dbus_message_get_body(message);
            // The type is checked first because g_variant_get requires a value that matches its
            // format string.
            if (member && std::string_view(member) == "GetNameOwner" && body &&
                g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                const char* name = nullptr;
                g_variant_get(body, "(&s)", &name);
                if (name && std::string_view(name).starts_with("vorn.test.marker")) {
                    // "&s" gave a pointer into the message body, so the name is copied here,
                    // before the message is released.
                    self->last_marker_ = name;
                    self->seen_.notify_all();
                }
            }
        }
        // Replies have to go on to GDBus, or the BecomeMonitor call in start() would never get its
        // answer.
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        // A monitor never answers: the calls it sees are dropped here.
        g_object_unref(message);
        return nullptr;
    }

    std::string address_;
    std::string member_;
    GDBusConnection* monitor_ = nullptr;
    guint filter_ = 0;
    int markers_ = 0;
    // Guards calls_ and last_marker_, which the GDBus thread writes and count() reads. markers_ is
    // touched by count() alone.
    std::mutex mutex_;
    std::condition_variable seen_;
    int calls_ = 0;
    std::string last_marker_;
};

}  // namespace

shared::Result<std::unique_ptr<SessionKeyring::Calls>> SessionKeyring::watch_calls(
    std::string member) const {
    // The object sits on the heap and keeps its address when the pointer is moved, which the
    // filter registered in start() relies on.
    auto calls = std::make_unique<MonitoredCalls>(address_, std::move(member));
    TRY(calls->start());
    return std::unique_ptr<Calls>(std::move(calls));
}

shared::Result<std::unique_ptr<SessionKeyring>> SessionKeyring::start(const fs::path& dir,
                                                                      bool with_keyring) {
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<SessionKeyring> k(new SessionKeyring());
    fs::create_directories(dir);
    const fs::path log = dir / "daemons.log";
    const fs::path config = dir / "session.conf";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the bus
        // reads it. The eavesdrop rules let connections receive messages meant for others.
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
    // Reads the log when called, so the error carries what the daemons had written up to that
    // moment.
    auto with_log = [&](std::string what) {
        return shared::fail("{}; daemons wrote: {}", what, file_text(log));
    };

    int address_pipe[2];
    // Close-on-exec keeps stray copies of the pipe out of the children. A leaked write end would
    // hide the end of the stream from read_address().
    if (::pipe2(address_pipe, O_CLOEXEC) != 0) return shared::fail("pipe failed");
    auto bus = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                      "--print-address=3"},
                     -1, address_pipe[1], log);
    ::close(address_pipe[1]);
    if (!bus) {
        ::close(address_pipe[0]);
        return shared::fail(std::move(bus).error());
    }
    // Stored before the address is read, so that a failure there still stops the bus.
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
    // Stored at once for the same reason: the returns below leave the killing to the destructor.
    k->keyring_pid_ = *keyring;
    // Sent without a newline; closing the write end afterwards marks the end of the input.
    const std::string password = "test-keyring";
    (void)!::write(password_pipe[1], password.data(), password.size());
    ::close(password_pipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (!secrets_owned(k->address_)) {
        int status = 0;
        // With WNOHANG the result is 0 while the daemon runs and its pid once it has ended. The
        // child is then already reaped and the number may be reused, so it is reset to keep the
        // destructor from signalling it.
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
    // The keyring goes before the bus it is connected to. A pid still at -1 makes stop() return at
    // once.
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
shared::Result<std::unique_ptr<SessionKeyring::Calls>> SessionKeyring::watch_calls(
    std::string) const {
    return shared::fail("no Secret Service on macOS");
}
}  // namespace test_support
#endif
