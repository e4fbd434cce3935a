/*
 * Records become JSON in two steps. The piece functions queue fixed parts, which the queue owns,
 * and pointers to the record's strings, which it does not. Nothing is escaped until write() walks
 * the queue, and index_ and offset_ keep the place where the next call resumes. The record must
 * therefore stay alive and unchanged from queuing to the last write. clip_json, tag_json and
 * version_json do both steps within one call, while the cut_text overloads shorten a text in place
 * and report its former size.
 */
#include "contract/clip_json.h"

#include <algorithm>
#include <cstdint>

#include "contract/text.h"

namespace tessarin {

namespace {

// Two passes: the size first, then one fill, because a text of many short
// lines (a line feed every few bytes) made the appends themselves the cost.
void append_json_escaped(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    auto short_escape = [](unsigned char c) -> char {
        switch (c) {
            case '"': return '"';
            case '\\': return '\\';
            case '\n': return 'n';
            case '\r': return 'r';
            case '\t': return 't';
            case '\b': return 'b';
            case '\f': return 'f';
            default: return 0;
        }
    };
    size_t extra = 0;
    unsigned char high = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Collects the high bit over the whole text, so that plain ASCII skips the UTF-8 check
        // below.
        high |= c;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        extra += short_escape(c) ? 1 : 5;
    }
    // Whatever is stored, the answer is UTF-8: bad bytes go out as U+FFFD.
    if ((high & 0x80) && !is_valid_utf8(text)) {
        // Starts over on the repaired text, dropping the size counted so far, since the
        // replacements change the length. Nothing has been appended yet at this point.
        append_json_escaped(out, to_valid_utf8(text));
        return;
    }
    const size_t start = out.size();
    out.resize(start + text.size() + extra);
    if (extra == 0) {
        std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
        return;
    }
    // Taken after the resize, which may move the buffer.
    char* o = out.data() + start;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *o++ = ch;
        } else if (char e = short_escape(c)) {
            *o++ = '\\';
            *o++ = e;
        } else {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

void append_json_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) append_json_string(out, *text);
    else out += "null";
}

void JsonPieces::optional(const std::optional<std::string>& text) {
    if (text) string(*text);
    else literal("null");
}

// Rewinds as well as empties; without the reset, newly queued pieces would be skipped.
void JsonPieces::clear() {
    pieces_.clear();
    index_ = offset_ = 0;
}

void JsonPieces::next_piece() {
    ++index_;
    offset_ = 0;
}

bool JsonPieces::write(std::string& out, size_t limit) {
    while (index_ < pieces_.size()) {
        if (out.size() >= limit) return false;
        const Piece& p = pieces_[index_];
        // Room is counted in source bytes, before escapes and quotes, so `out` can end above the
        // limit. With limit 10 and an empty `out`, a text of 20 line feeds gives a slice of 10,
        // written as 20 bytes after the opening quote: 21 in all.
        const size_t room = std::max<size_t>(limit - out.size(), 1);
        if (!p.text) {
            const size_t n = std::min(room, p.literal.size() - offset_);
            out.append(p.literal, offset_, n);
            offset_ += n;
            if (offset_ == p.literal.size()) next_piece();
            continue;
        }
        const std::string& t = *p.text;
        // Offset 0 means the string has not been started, so the opening quote goes out once,
        // however many slices follow. An empty string gets both quotes in the same pass.
        if (offset_ == 0) out += '"';
        size_t end = std::min(t.size(), offset_ + room);
        if (end < t.size()) {
            const size_t before = cut_before(t, end);
            // If the character at offset_ is longer than the room, cutting before it would make no
            // progress and the caller would loop forever; the slice then runs past the limit to
            // take it whole.
            end = before > offset_ ? before : cut_after(t, end);
        }
        append_json_escaped(out, std::string_view(t).substr(offset_, end - offset_));
        offset_ = end;
        if (offset_ == t.size()) {
            out += '"';
            next_piece();
        }
    }
    return true;
}

std::string JsonPieces::text() {
    std::string out;
    size_t size = 0;
    for (const Piece& p : pieces_) size += p.text ? p.text->size() + 2 : p.literal.size();
    // Room for the text, two quotes a string and a sixteenth more for escapes: 1600 bytes reserve
    // 1700. More escapes than that only cost a reallocation.
    out.reserve(size + size / 16);
    // Continues from the current position, so a second call without clear() returns an empty
    // string.
    write(out, SIZE_MAX);
    return out;
}

void tag_pieces(JsonPieces& p, const Tag& t, bool with_id) {
    p.literal(with_id ? "{\"id\":" + std::to_string(t.id) + ",\"name\":" : std::string("{\"name\":"));
    p.string(t.name);
    p.literal(",\"color\":");
    p.string(t.color);
    p.literal("}");
}

// Starts with a comma, so the caller must already have opened the object and written a member.
void clip_member_pieces(JsonPieces& p, const Clip& c, bool tag_ids) {
    p.literal(",\"title\":");
    p.string(c.title);
    p.literal(",\"content\":");
    p.string(c.content.str());
    p.literal(",\"content_type\":");
    p.optional(c.content_type);
    p.literal(",\"source\":");
    p.optional(c.source);
    p.literal(",\"notes\":");
    p.optional(c.notes);
    p.literal(",\"tags\":[");
    for (size_t i = 0; i < c.tags.size(); ++i) {
        if (i) p.literal(",");
        tag_pieces(p, c.tags[i], tag_ids);
    }
    p.literal("],\"created_at\":");
    p.string(c.created_at);
}

namespace {

// The members that say a text was cut, or nothing.
std::string cut_members(const char* name, bool cut, int64_t bytes) {
    if (!cut) return {};
    // For "content" and 5000 this gives ,"content_cut":true,"content_bytes":5000, with the leading
    // comma that lets it follow any member.
    return std::string(",\"") + name + "_cut\":true,\"" + name + "_bytes\":" + std::to_string(bytes);
}

}  // namespace

void clip_pieces(JsonPieces& p, const Clip& c) {
    p.literal("{\"id\":" + std::to_string(c.id));
    clip_member_pieces(p, c);
    p.literal((c.new_capture ? ",\"_new_capture\":true" : "") + cut_members("content", c.content_cut, c.content_bytes) +
              "}");
}

void version_pieces(JsonPieces& p, const ClipVersion& v) {
    p.literal("{\"version_number\":" + std::to_string(v.version_number) + ",\"created_at\":");
    p.string(v.created_at);
    p.literal(",\"content\":");
    p.string(v.content.str());
    p.literal(",\"change_summary\":");
    p.optional(v.change_summary);
    p.literal(cut_members("content", v.content_cut, v.content_bytes) +
              cut_members("change_summary", v.change_summary_cut, v.change_summary_bytes) + "}");
}

std::string clip_json(const Clip& c) {
    JsonPieces p;
    clip_pieces(p, c);
    return p.text();
}

std::string tag_json(const Tag& t) {
    JsonPieces p;
    tag_pieces(p, t);
    return p.text();
}

std::string version_json(const ClipVersion& v) {
    JsonPieces p;
    version_pieces(p, v);
    return p.text();
}

std::optional<int64_t> cut_text(SharedText& text, size_t limit) {
    if (text.size() <= limit) return std::nullopt;
    const auto full = static_cast<int64_t>(text.size());
    // Builds a new text instead of changing the shared one, so other copies of this SharedText
    // keep the full content.
    text = SharedText(text.str().substr(0, cut_before(text.str(), limit)));
    return full;
}

std::optional<int64_t> cut_text(std::optional<std::string>& text, size_t limit) {
    if (!text || text->size() <= limit) return std::nullopt;
    const auto full = static_cast<int64_t>(text->size());
    // With limit 4, "abc€" (6 bytes) keeps "abc", as the three-byte sign does not fit, and 6 is
    // returned.
    text->resize(cut_before(*text, limit));
    // resize() alone keeps the old capacity, so a short text would go on holding the memory of the
    // long one.
    text->shrink_to_fit();
    return full;
}

}  // namespace tessarin
