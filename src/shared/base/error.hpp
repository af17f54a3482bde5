// The general error value and Result<T>.
//
// An Error holds either a module error (any type with ADL functions
// `error_display(const E&)` and `error_debug(const E&)`) or a plain message,
// a chain of causes, and a backtrace when VORN_HUB_BACKTRACE=1 at the moment
// it is made. Errors are values: nothing here throws.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace shared {

// The variable that start-up sets to "1" so that errors record where they were made.
inline constexpr const char* BACKTRACE_ENV = "VORN_HUB_BACKTRACE";

template <class E>
concept ModuleError = requires(const E& e) {
    { error_display(e) } -> std::convertible_to<std::string>;
    { error_debug(e) } -> std::convertible_to<std::string>;
};

// A module error whose debug text is only a tag (its variant's name) sets this to
// true: the general error's debug form, which is what gets logged, then starts with
// its display text, so a log record says what happened.
template <class E>
inline constexpr bool logs_display = false;

class Error {
  public:
    // Made from a module error: keeps the value so callers can look at it with get_if.
    template <ModuleError E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error>)
        Error(E e)  // NOLINT: implicit on purpose, `return std::unexpected(Error(MyError::X))`
        : payload_(std::make_shared<Holder<std::remove_cvref_t<E>>>(std::move(e))) {
        capture_backtrace();
    }

    static Error message(std::string text);
    template <class... A>
    static Error format(fmt::format_string<A...> f, A&&... args) {
        return message(fmt::format(f, std::forward<A>(args)...));
    }

    // A new error with `text` as its message and this one as its first cause.
    Error context(std::string text) &&;
    // Appends a cause below this error's own.
    Error with_cause(Error cause) &&;

    // The short form: this error's own text.
    std::string display() const;
    // The message and its chain of causes, without the backtrace.
    std::string chain() const;
    // What gets logged: the chain, plus the backtrace when one was recorded and the
    // backtrace filter (below) wants it.
    std::string debug() const;

    const std::vector<Error>& causes() const { return causes_; }

    // The module error this value was made from, when it is of type E.
    template <class E>
    const E* get_if() const {
        if (!payload_ || payload_->type() != typeid(E)) return nullptr;
        return static_cast<const E*>(payload_->ptr());
    }

  private:
    struct Payload {
        virtual ~Payload() = default;
        virtual std::string display() const = 0;
        virtual std::string debug() const = 0;
        virtual const std::type_info& type() const = 0;
        virtual const void* ptr() const = 0;
    };
    template <class E>
    struct Holder final : Payload {
        explicit Holder(E v) : value(std::move(v)) {}
        std::string display() const override { return error_display(value); }
        std::string debug() const override {
            if constexpr (logs_display<E>)
                return error_display(value);
            else
                return error_debug(value);
        }
        const std::type_info& type() const override { return typeid(E); }
        const void* ptr() const override { return &value; }
        E value;
    };
    struct Message;
    struct Backtrace;

    Error() = default;
    void capture_backtrace();

    std::shared_ptr<const Payload> payload_;
    std::vector<Error> causes_;
    std::shared_ptr<const Backtrace> backtrace_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected<Error>(Error::format(f, std::forward<A>(args)...));
}

// An operating-system or file-system failure, kept with its error code so callers
// can tell "not found" from other failures.
struct IoError {
    std::error_code code;
    std::string text;  // empty: the code's own message
};
std::string error_display(const IoError& e);
std::string error_debug(const IoError& e);

Error io_error(std::error_code code);
Error io_error(std::error_code code, std::string text);
// An errno value as an error code. Every failure reported by the system goes
// through this one category (std::generic_category(), the one std::filesystem
// uses), so codes compare alike wherever they were made; test them against
// std::errc names, never raw numbers.
std::error_code errno_code(int err);
// The IoError of errno value `err` under a message saying what failed; the
// system's own text is its cause.
Error errno_error(int err, std::string context);
// The failure of a job handed to the blocking pool.
Error background_task_failed();
// True when `e` was made from an IoError with that condition.
bool is_io_error(const Error& e, std::errc condition);

// Work stopped through its stop token: a stopped download, request or pool job all
// give this one error, so a Cancel button's caller tells a cancel from a failure
// with `is_cancelled`. `url` names the stopped request, if any (without secrets).
struct Cancelled {
    std::string url;
};
std::string error_display(const Cancelled& e);  // "operation cancelled", or with the URL
std::string error_debug(const Cancelled& e);

Error cancelled(std::string_view url = {});
// True when `e`, or one of its causes, is the cancellation error.
bool is_cancelled(const Error& e);

// The orderly stop for what the launcher cannot work without (its own directories,
// config.json, the window): "what: detail" on standard error (and through the fatal
// reporter, into launcher.log once it is open), then exit status 1.
// Who may call it: the start-up road, and the window's thread where the running launcher
// loses what it cannot go on without (the launcher directory, a write of config.json or
// of the account store). Library code and background tasks never do: they return the
// error to their caller, which shows it or ends the task.
[[noreturn]] void exit_with_message(std::string_view what, std::string_view detail = {});
// The same for an error value: its text and causes on one line.
[[noreturn]] void exit_with_error(const Error& e);

// Whether debug() writes a recorded backtrace. Its frames are bare addresses, of use
// only to someone who asked for debug records, so the logger installs a filter that
// answers from its level. Without a filter the backtrace is written.
using BacktraceFilter = bool (*)();
void set_backtrace_filter(BacktraceFilter wanted);

// Where exit_with_message also sends its line; the logger sets it when it opens
// launcher.log, where a macOS application started from the Finder leaves its only trace.
using FatalReporter = void (*)(std::string_view line);
void set_fatal_reporter(FatalReporter reporter);

}  // namespace shared

// Propagates the error of a Result, or yields its value.
#define TRY(...)                                                                  \
    ({                                                                            \
        auto&& try_result_ = (__VA_ARGS__);                                       \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                           \
    })

template <>
struct fmt::formatter<shared::Error> : fmt::formatter<std::string> {
    auto format(const shared::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.display(), ctx);
    }
};
