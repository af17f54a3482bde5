// A private D-Bus session bus with an unlocked gnome-keyring on it, for tests of the
// Secret Service store. The bus has no service activation, so nothing but the
// keyring started here can answer for the Secret Service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include "shared/base/error.hpp"

namespace test_support {

class SessionKeyring {
  public:
    // Starts both daemons (only the bus without `with_keyring`) with their files under
    // `dir` and sets DBUS_SESSION_BUS_ADDRESS; the error says which step failed and
    // what the daemons wrote.
    [[nodiscard]] static shared::Result<std::unique_ptr<SessionKeyring>> start(
        const std::filesystem::path& dir, bool with_keyring = true);
    ~SessionKeyring();
    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;

    const std::string& address() const { return address_; }

    // Counts the method calls named `member` that cross the bus from now on, as a
    // monitor sees them. count() first sends a call of its own and waits (at most a
    // minute) until the monitor has seen it: every call made before is counted then.
    class Calls {
      public:
        virtual ~Calls() = default;
        // The number, or an error when the monitor did not see its own call.
        [[nodiscard]] virtual shared::Result<int> count() = 0;
    };
    [[nodiscard]] shared::Result<std::unique_ptr<Calls>> watch_calls(std::string member) const;

  private:
    SessionKeyring() = default;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string address_;
};

}  // namespace test_support
