/*
 * Records which selection was captured last and decides whether the present one differs from it. A
 * capture takes a Hold, asks it for the last mark, compares that with a mark built from the fresh
 * stamp and text, and has the Hold remember the new one. The mark travels as text through
 * format_mark and parse_mark, in a file locked with flock for as long as the Hold lives. When
 * there is no usable file, the same calls work on cached_ instead.
 */
#include "agent/last_capture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/runtime_folder.h"

namespace tessarin::agent {

namespace {

constexpr size_t MAX_FILE = 4096;

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    // The whole text must be consumed, so "12x", an empty value and a number too large for T are
    // all refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// A private folder of ours, made when missing; refused when it is a link,
// someone else's, or open to others.
}  // namespace

CaptureMark CaptureMark::of(const SelectionStamp& stamp, std::string_view text) {
    return {stamp.display, stamp.owner, stamp.time, text.size(), fnv1a(text)};
}

bool is_new(const CaptureMark& now, const std::optional<CaptureMark>& last) {
    if (!last) return true;
    if (now.display != last->display || now.owner != last->owner) return true;
    // A zero time proves nothing, so with 0 against 500 the decision falls through to size and
    // digest.
    if (now.time != 0 && last->time != 0 && now.time != last->time) return true;
    return now.size != last->size || now.digest != last->digest;
}

News news_from_stamp(const SelectionStamp& now, const std::optional<CaptureMark>& last) {
    if (!last) return News::yes;
    if (now.display != last->display || now.owner != last->owner) return News::yes;
    // Without the text there is no digest to fall back on, so a missing time leaves the question
    // open.
    if (now.time == 0 || last->time == 0) return News::unknown;
    return now.time == last->time ? News::no : News::yes;
}

std::string format_mark(const CaptureMark& m) {
    char digest[17];
    // to_chars writes no terminator. Sixteen hex digits hold any 64-bit digest, and `end` marks
    // where it stopped: 255 gives "ff".
    auto end = std::to_chars(digest, digest + 16, m.digest, 16).ptr;
    return "display=" + m.display + "\nowner=" + std::to_string(m.owner) + "\ntime=" + std::to_string(m.time) +
           "\nsize=" + std::to_string(m.size) + "\ndigest=" + std::string(digest, end) + "\n";
}

std::optional<CaptureMark> parse_mark(std::string_view text) {
    CaptureMark m;
    int seen = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        if (eol == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        // Only the first '=' splits the line, so a display name may contain others.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        bool ok = true;
        // Each key sets its own bit, an unknown key sets none, and a repeated key overwrites the
        // earlier value.
        if (key == "display") m.display = value, seen |= 1;
        else if (key == "owner") ok = parse_number(value, m.owner), seen |= 2;
        else if (key == "time") ok = parse_number(value, m.time), seen |= 4;
        else if (key == "size") ok = parse_number(value, m.size), seen |= 8;
        else if (key == "digest") ok = parse_number(value, m.digest, 16), seen |= 16;
        if (!ok) return std::nullopt;
    }
    // 1 + 2 + 4 + 8 + 16 = 31: a mark lacking any of the five keys is rejected whole.
    if (seen != 31) return std::nullopt;
    return m;
}

std::unique_ptr<CaptureMemory> CaptureMemory::shared(std::string* problem) {
    std::string error;
    const std::string folder = desktop::runtime_folder(&error);
    if (folder.empty()) {
        if (problem) *problem = error;
        return std::make_unique<CaptureMemory>(std::string());
    }
    return std::make_unique<CaptureMemory>(folder + "/last-capture");
}

CaptureMemory::CaptureMemory(std::string path) : path_(std::move(path)) {}
CaptureMemory::~CaptureMemory() = default;

CaptureMemory::Hold CaptureMemory::hold(std::chrono::milliseconds wait) {
    if (path_.empty()) return Hold(*this, -1);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    // O_NOFOLLOW refuses a link; this also refuses anything but a regular file owned by the
    // effective user.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return Hold(*this, -1);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried at least once, even with a zero wait. After the deadline the descriptor is
    // still handed on, so the file is read and written all the same.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Hold(*this, fd);
}

std::optional<CaptureMark> CaptureMemory::peek() const {
    if (path_.empty()) return cached_;
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[MAX_FILE];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    // An unreadable or empty file counts as no earlier capture, and parse_mark does the same for
    // one cut in mid-line.
    if (n <= 0) return std::nullopt;
    return parse_mark(std::string_view(buffer, static_cast<size_t>(n)));
}

CaptureMemory::Hold::Hold(CaptureMemory& memory, int fd) : memory_(&memory), fd_(fd) {}
// The source gives up its descriptor, so that only one destructor closes it and drops the lock.
CaptureMemory::Hold::Hold(Hold&& other) noexcept : memory_(other.memory_), fd_(other.fd_) { other.fd_ = -1; }
CaptureMemory::Hold::~Hold() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::optional<CaptureMark> CaptureMemory::Hold::last() const {
    if (fd_ < 0) return memory_->cached_;
    char buffer[MAX_FILE];
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    return parse_mark(std::string_view(buffer, static_cast<size_t>(n)));
}

void CaptureMemory::Hold::remember(const CaptureMark& mark) {
    memory_->cached_ = mark;
    if (fd_ < 0) return;
    const std::string text = format_mark(mark);
    // Emptied first, or a shorter mark would leave the tail of a longer one behind it.
    if (::ftruncate(fd_, 0) == 0) {
        ssize_t ignored = ::pwrite(fd_, text.data(), text.size(), 0);
        (void)ignored;
    }
}

}  // namespace tessarin::agent
