#pragma once

// What the last capture took, shared by the running agent and every
// `tessarin capture`, and the rule that makes a selection "new".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/selection.h"
#include "contract/result.h"

namespace tessarin::agent {

// A captured selection: where it came from, its owner and time (X11), and its
// text's length and digest.
struct CaptureMark {
    std::string display;
    uint32_t owner = 0;
    uint32_t time = 0;  // 0: not known
    uint64_t size = 0;
    uint64_t digest = 0;

    static CaptureMark of(const SelectionStamp& stamp, std::string_view text);
    bool operator==(const CaptureMark&) const = default;
};

// A selection is new when it has changed since the last capture: another
// display, another owner, another owner's time (when both are known), or
// another text. What the clipboard holds plays no part.
bool is_new(const CaptureMark& now, const std::optional<CaptureMark>& last);

// The same from a stamp alone, as XFixes reports it, without the text: no
// when owner and time are those of the last capture, yes when either differs,
// unknown when a time is not known.
News news_from_stamp(const SelectionStamp& now, const std::optional<CaptureMark>& last);

// The last capture's mark in a small file that every capturing process of the
// user shares (last-capture in desktop::runtime_folder, 0600 in a 0700 folder),
// with a lock that makes one capture at a time across processes. Without a
// usable file, the mark lives in this object alone.
class CaptureMemory {
public:
    // The user's shared file; `problem` (when not null) says why there is none.
    static std::unique_ptr<CaptureMemory> shared(std::string* problem = nullptr);
    // A file at `path` (its folder must exist); empty: this object alone.
    explicit CaptureMemory(std::string path);
    ~CaptureMemory();

    // One capture's hold on the memory: the lock is held while it lives.
    class Hold {
    public:
        Hold(Hold&&) noexcept;
        ~Hold();
        std::optional<CaptureMark> last() const;
        void remember(const CaptureMark& mark);

    private:
        friend class CaptureMemory;
        Hold(CaptureMemory& memory, int fd);
        CaptureMemory* memory_;
        int fd_;
    };
    // Waits for another process's capture at most `wait`, then goes on without
    // the lock rather than lose the press.
    Hold hold(std::chrono::milliseconds wait = std::chrono::seconds(15));

    // The mark as last read or written, without the lock (news_since).
    std::optional<CaptureMark> peek() const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<CaptureMark> cached_;
};

// The mark's file: "key=value" lines (display, owner, time, size, digest).
std::string format_mark(const CaptureMark& mark);
std::optional<CaptureMark> parse_mark(std::string_view text);

}  // namespace tessarin::agent
