#pragma once

// The live events on /ws: every event's name and payload, encoded by the
// service and decoded for listeners, here alone. A message is
// {"event": <name>, "data": <payload>}. A new event is one more payload type
// below (its name, encode, decode) and its alternative in Event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/records.h"

namespace tessarin {

// What POST /import added; its answer's body and its event's data alike.
struct ImportCounts {
    int64_t added = 0;
    int64_t skipped = 0;  // already in the store (same uid)
    int64_t tags_created = 0;
    std::string to_json() const;
    friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

// A clip stored by POST /clips/ (an import announces itself instead).
struct ClipCreated {
    static constexpr std::string_view name = "clip_created";
    Clip clip;
};
// A clip written by PUT /clips/{id}, and which of its members really changed
// (from a service that says; an update may change none).
struct ClipUpdated {
    static constexpr std::string_view name = "clip_updated";
    Clip clip;
    std::optional<ClipChanges> changed;
};
struct ClipDeleted {
    static constexpr std::string_view name = "clip_deleted";
    int64_t id = 0;
};
// A tag made by any client (an import's tags come with its clips_imported).
struct TagCreated {
    static constexpr std::string_view name = "tag_created";
    Tag tag;
};
// A tag renamed or recoloured; the clips that carry it are not announced one by one.
struct TagUpdated {
    static constexpr std::string_view name = "tag_updated";
    Tag tag;
};
// A tag deleted; the clips that carried it keep their other tags.
struct TagDeleted {
    static constexpr std::string_view name = "tag_deleted";
    int64_t id = 0;
};
// POST /focus: the interface is asked to show itself. The start that asked may
// hand over its activation token (an X11 startup id or a Wayland activation
// token), without which a window manager may refuse to give the focus.
struct FocusRequested {
    static constexpr std::string_view name = "focus_gui";
    std::string activation_token;  // empty: none
};

// The longest activation token taken: the port is open to every local account,
// and the token goes into an X property and a window-manager message.
inline constexpr size_t ACTIVATION_TOKEN_LIMIT = 256;
// 1 to ACTIVATION_TOKEN_LIMIT printable ASCII characters (space to tilde).
bool is_valid_activation_token(std::string_view token);
// The member of POST /focus's body and of its event's data.
inline constexpr const char* ACTIVATION_TOKEN_MEMBER = "activation_token";
// POST /clips/{id}/used: the clip was put back on the clipboard (from the
// window, the tray or the picker). A use is no version: the clip is unchanged.
struct ClipUsed {
    static constexpr std::string_view name = "clip_used";
    int64_t id = 0;
    std::string used_at;
};
// POST /pick/open: the interface is asked to open its picker; the token as
// for FocusRequested.
struct PickRequested {
    static constexpr std::string_view name = "pick_requested";
    std::string activation_token;  // empty: none
};
// Clips arrived in bulk: a listener reloads rather than triage each one.
struct ClipsImported {
    static constexpr std::string_view name = "clips_imported";
    ImportCounts counts;
};

using Event = std::variant<ClipCreated, ClipUpdated, ClipDeleted, TagCreated, TagUpdated, TagDeleted, FocusRequested,
                           ClipsImported, ClipUsed, PickRequested>;

// The message the service sends.
std::string encode_event(const Event& event);
// The same for a clip already written as JSON (an answer's body), which a
// 15 MB clip should not be twice.
std::string clip_created_message(std::string_view clip_json);
std::string clip_updated_message(std::string_view clip_json, const ClipChanges& changed);

// A message as a listener reads it: an event, nothing (an event it does not
// know, or a message without a name: ignored), or a fault that ends the
// connection (not a JSON object, or a known event whose data cannot be read).
struct DecodedEvent {
    std::optional<Event> event;
    bool drop = false;
};
// Never throws.
DecodedEvent decode_event(std::string_view message);

}  // namespace tessarin
