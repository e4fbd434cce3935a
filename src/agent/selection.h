#pragma once

// Reading what the user has selected right now (the primary selection) for a
// capture: in-process on X11, with wl-paste on Wayland.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/result.h"

namespace tessarin::agent {

// How long the application holding the selection has to answer each request.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{2000};

// Who holds the selection and since when, as the display server tells it.
struct SelectionStamp {
    std::string display;  // the X display or the Wayland socket read from
    uint32_t owner = 0;   // the owner's window on X11; 0: nobody, or not known (Wayland)
    uint32_t time = 0;    // the server time the owner took it; 0: not known
};

// One read of the selection.
struct Selection {
    SelectionStamp stamp;
    // The formats the owner offers (X11 TARGETS, Wayland MIME types), in its
    // order; empty when nobody holds the selection or the owner lists none.
    std::vector<std::string> targets;
    // The selection as UTF-8 text with "\n" line ends; nullopt when the owner
    // offers no text format. Empty when nobody holds the selection.
    std::optional<std::string> text;
    // The process holding it (X11, local owners); 0 when not known.
    uint32_t owner_pid = 0;
};

// "Is there something new since the last capture", as far as the reader knows
// without asking the selection's owner.
enum class News { yes, no, unknown };

struct CaptureMark;

class SelectionReader {
public:
    virtual ~SelectionReader() = default;
    // The primary selection now. Fails when it cannot be read: no display, a
    // missing tool, or an owner that does not answer in time (the failure
    // names it when known).
    virtual Result<Selection> read() = 0;
    // Never blocks and never asks the owner; see CaptureMark for "new".
    virtual News news_since(const std::optional<CaptureMark>& last) const { return News::unknown; }
};

// The Wayland reader: `wl-paste --primary` with its own choice of text type,
// and `--list-types` beside it for the formats. A client without the keyboard
// focus cannot read a Wayland selection itself, but wl-paste can (it uses the
// compositor's data-control protocol).
class WaylandSelectionReader : public SelectionReader {
public:
    // `display` empty: $WAYLAND_DISPLAY.
    explicit WaylandSelectionReader(std::string display = {});
    Result<Selection> read() override;

private:
    std::string display_;
};

struct X11ReadLimits {
    // Each answer of the owner (the formats, the text, each piece of a large
    // one) must come within this.
    std::chrono::milliseconds answer = TOOL_TIME_LIMIT;
    // A whole read (a large selection in many pieces) ends by this.
    std::chrono::milliseconds whole = std::chrono::seconds(20);
    // Larger selections are refused rather than held in memory.
    size_t max_bytes = size_t{64} << 20;
};

// The X11 reader on a connection and a window of its own.
class X11SelectionReader : public SelectionReader {
public:
    using Limits = X11ReadLimits;

    // `display` empty: $DISPLAY. Fails when the display cannot be reached.
    static Result<std::unique_ptr<X11SelectionReader>> connect(std::string display = {}, Limits limits = {});
    ~X11SelectionReader() override;

    // Asks TARGETS first, then the best text format among UTF8_STRING,
    // text/plain;charset=utf-8 and STRING (Latin-1), with INCR for large ones.
    Result<Selection> read() override;

    // Follows the selection's owner and time on a thread of its own from now
    // on (XFixes reports each change), so that news_since() can answer from
    // what the server already said. Without it, read() alone learns them.
    void watch();
    News news_since(const std::optional<CaptureMark>& last) const override;

    // The application behind an X window, for messages: its WM_CLASS, else the
    // name of the process that made it (_NET_WM_PID, then the X-Resource
    // extension); empty when unknown.
    std::string application_of(uint32_t window);

    struct Impl;

private:
    explicit X11SelectionReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The reader for this session: WAYLAND_DISPLAY set means wl-paste, otherwise
// the X11 reader on $DISPLAY (a failure when it cannot connect).
Result<std::unique_ptr<SelectionReader>> reader_for_session();

// Text of the selection as UTF-8: invalid UTF-8 replaced, "\r\n" and "\r"
// made "\n", NUL bytes at the end dropped.
std::string decode_tool_text(std::string_view bytes);
// The same for STRING, which is Latin-1.
std::string decode_latin1_text(std::string_view bytes);

}  // namespace tessarin::agent
