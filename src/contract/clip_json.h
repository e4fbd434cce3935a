#pragma once

// The records' JSON as the service writes it (answers, events, exports), once.
// Every string leaves as valid UTF-8: bytes that are not UTF-8 are written as
// U+FFFD, one per byte. A record is laid out as pieces that a writer appends in
// slices, so that an answer of a 15 MB clip streams without a second copy.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"

namespace tessarin {

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);
// A string, or null.
void append_json_optional(std::string& out, const std::optional<std::string>& text);

// A JSON text made of fixed parts and strings to escape, written out in slices
// so that no part of it, however long, is copied whole. Referenced strings must
// outlive the writing. One thread at a time.
class JsonPieces {
public:
    void literal(std::string text) { pieces_.push_back({std::move(text), nullptr}); }
    void string(const std::string& text) { pieces_.push_back({{}, &text}); }
    void optional(const std::optional<std::string>& text);
    void clear();

    // Appends until `out` holds `limit` bytes or everything is written; true
    // when everything is. A slice ends where a character starts, so that each
    // slice is checked as UTF-8 the way the whole text would be.
    bool write(std::string& out, size_t limit);
    // Everything at once.
    std::string text();

private:
    struct Piece {
        std::string literal;
        const std::string* text;
    };
    void next_piece();
    std::vector<Piece> pieces_;
    size_t index_ = 0;
    size_t offset_ = 0;
};

// {"id":…,"name":…,"color":…}; an export's tags go by name and colour alone.
void tag_pieces(JsonPieces& p, const Tag& tag, bool with_id = true);
// The members after a clip's id, from ,"title": to ,"created_at":…, in record order.
void clip_member_pieces(JsonPieces& p, const Clip& clip, bool tag_ids = true);
// The whole record: id, the members, then `_new_capture` and the cut members
// ("content_cut", "content_bytes") only when set.
void clip_pieces(JsonPieces& p, const Clip& clip);
// A version; a cut content's members, then a cut summary's.
void version_pieces(JsonPieces& p, const ClipVersion& version);

std::string clip_json(const Clip& clip);
std::string tag_json(const Tag& tag);
std::string version_json(const ClipVersion& version);

// Cuts a text to at most `limit` bytes at a character boundary: its full size
// when it was longer, and nothing otherwise.
std::optional<int64_t> cut_text(SharedText& text, size_t limit);
std::optional<int64_t> cut_text(std::optional<std::string>& text, size_t limit);

}  // namespace tessarin
