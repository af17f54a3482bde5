/*
 * Builds error values, turns them into text and ends the process on fatal ones. An error is a
 * tree: a shared, read-only payload plus a list of causes, which the text, search and exit
 * functions walk. Wrapping moves the old error under a new message, so the newest context is at
 * the root. The backtrace filter and fatal reporter are process-wide atomic pointers, each null
 * until set and read at the moment of use.
 */
#include "shared/base/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/stacktrace.hpp>

namespace shared {

struct Error::Message final : Payload {
    explicit Message(std::string t) : text(std::move(t)) {}
    std::string display() const override { return text; }
    std::string debug() const override { return text; }
    const std::type_info& type() const override { return typeid(Message); }
    const void* ptr() const override { return this; }
    std::string text;
};

struct Error::Backtrace {
    boost::stacktrace::stacktrace trace;
};

Error Error::message(std::string text) {
    Error e;
    e.payload_ = std::make_shared<Message>(std::move(text));
    e.capture_backtrace();
    return e;
}

// Only the exact value "1" records a trace; "true" or an unset variable leaves the pointer null.
void Error::capture_backtrace() {
    const char* v = std::getenv(BACKTRACE_ENV);
    if (v != nullptr && std::string_view(v) == "1") {
        backtrace_ = std::make_shared<Backtrace>(Backtrace{boost::stacktrace::stacktrace()});
    }
}

// The outer error captures its own backtrace. The inner one keeps its trace, but debug() prints
// only the root's.
Error Error::context(std::string text) && {
    Error outer = Error::message(std::move(text));
    outer.causes_.push_back(std::move(*this));
    return outer;
}

Error Error::with_cause(Error cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
}

std::string Error::display() const {
    return payload_ ? payload_->display() : std::string();
}

namespace {
// Depth-first, with `n` shared by the whole recursion: causes B (itself caused by C) and D print
// as 0: B, 1: C, 2: D, all at one indent.
void append_causes(const std::vector<Error>& causes, std::string& out, int& n) {
    for (const Error& c : causes) {
        out += fmt::format("\n    {}: {}", n++, c.display());
        append_causes(c.causes(), out, n);
    }
}
}  // namespace

std::string Error::chain() const {
    std::string out = payload_ ? payload_->debug() : std::string();
    if (!causes_.empty()) {
        out += "\n\nCaused by:";
        int n = 0;
        append_causes(causes_, out, n);
    }
    return out;
}

namespace {
std::atomic<BacktraceFilter> backtrace_filter{nullptr};
}  // namespace

void set_backtrace_filter(BacktraceFilter wanted) {
    backtrace_filter.store(wanted);
}

std::string Error::debug() const {
    std::string out = chain();
    const BacktraceFilter wanted = backtrace_filter.load();
    if (backtrace_ && (wanted == nullptr || wanted())) {
        std::ostringstream s;
        s << backtrace_->trace;
        out += "\n\nStack backtrace:\n";
        out += s.str();
    }
    return out;
}

std::string error_display(const IoError& e) {
    return e.text.empty() ? e.code.message() : e.text;
}
std::string error_debug(const IoError& e) {
    return fmt::format("{} (os error {})", error_display(e), e.code.value());
}

Error io_error(std::error_code code) {
    return Error(IoError{code, {}});
}
Error io_error(std::error_code code, std::string text) {
    return Error(IoError{code, std::move(text)});
}
std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}
Error errno_error(int err, std::string context) {
    return io_error(errno_code(err)).context(std::move(context));
}
Error background_task_failed() {
    return io_error(std::make_error_code(std::errc::io_error), "background task failed");
}

namespace {
std::atomic<FatalReporter> fatal_reporter{nullptr};
}  // namespace

void set_fatal_reporter(FatalReporter reporter) {
    fatal_reporter.store(reporter);
}

// Standard error comes first, so the line is out even if the reporter fails. The reporter gets a
// view of a local string and must copy what it keeps.
void exit_with_message(std::string_view what, std::string_view detail) {
    const std::string line =
        detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (FatalReporter report = fatal_reporter.load()) report(line);
    std::exit(1);
}

void exit_with_error(const Error& e) {
    std::string detail;
    std::vector<const Error*> pending;
    for (const Error& c : e.causes()) pending.push_back(&c);
    // Breadth-first, unlike chain(): causes B (caused by C) and D give "B: D: C". The loop goes by
    // index because push_back may reallocate `pending`; the pointers stay valid since `e` is not
    // changed.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!detail.empty()) detail += ": ";
        detail += pending[i]->display();
        for (const Error& c : pending[i]->causes()) pending.push_back(&c);
    }
    exit_with_message(e.display(), detail);
}

std::string error_display(const Cancelled& e) {
    if (e.url.empty()) return "operation cancelled";
    return fmt::format("request cancelled for url ({})", e.url);
}
std::string error_debug(const Cancelled& e) {
    if (e.url.empty()) return "Cancelled";
    return fmt::format("Cancelled {{ url: {:?} }}", e.url);
}

Error cancelled(std::string_view url) {
    return Error(Cancelled{std::string(url)});
}

bool is_cancelled(const Error& e) {
    if (e.get_if<Cancelled>() != nullptr) return true;
    for (const Error& cause : e.causes())
        if (is_cancelled(cause)) return true;
    return false;
}

// Looks at the root only, unlike is_cancelled: an errno_error result gives false, because its
// IoError sits one level down as a cause.
bool is_io_error(const Error& e, std::errc condition) {
    const IoError* io = e.get_if<IoError>();
    return io != nullptr && io->code == condition;
}

}  // namespace shared
