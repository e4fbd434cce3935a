#pragma once

// The keys of each chord, as Linux evdev codes (what the virtual keyboard and
// the portal send) and as keysyms (what the X keymap is searched for).

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <vector>

#include "inject/paste.h"

namespace tessarin::inject {

struct Key {
    uint32_t evdev;
    uint32_t keysym;
};

struct ChordKeys {
    std::vector<Key> modifiers;  // pressed in this order, released in reverse
    Key key;
};

inline constexpr Key SHIFT{KEY_LEFTSHIFT, XKB_KEY_Shift_L};
inline constexpr Key CONTROL{KEY_LEFTCTRL, XKB_KEY_Control_L};

inline ChordKeys chord_keys(Chord chord) {
    switch (chord) {
        case Chord::ctrl_v:
            return {{CONTROL}, {KEY_V, XKB_KEY_v}};
        case Chord::ctrl_shift_v:
            return {{CONTROL, SHIFT}, {KEY_V, XKB_KEY_v}};
        case Chord::shift_insert:
        default:
            return {{SHIFT}, {KEY_INSERT, XKB_KEY_Insert}};
    }
}

inline PasteResult unavailable(std::string reason) { return {PasteOutcome::unavailable, std::move(reason)}; }
inline PasteResult failed(std::string reason) { return {PasteOutcome::failed, std::move(reason)}; }

}  // namespace tessarin::inject
