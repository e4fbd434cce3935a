#pragma once

// The records that cross the boundary to the backend service, and the one place
// where their reading rules live (required members, defaults for absent or null).
// No Qt here: the agent and the service's tests use these too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contract/result.h"

namespace tessarin {

inline constexpr const char* DEFAULT_TAG_COLOR = "#4f8ef7";

// Immutable text shared between copies, so that a Clip with a large content is
// cheap to copy (into queued signals, cards and the detail panel).
class SharedText {
public:
    SharedText() : text_(empty_text()) {}
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    const std::string& str() const { return *text_; }
    operator const std::string&() const { return *text_; }
    bool empty() const { return text_->empty(); }
    size_t size() const { return text_->size(); }
    friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }

private:
    static const std::shared_ptr<const std::string>& empty_text();
    std::shared_ptr<const std::string> text_;
};

struct Tag {
    int64_t id = 0;
    std::string name;
    std::string color = DEFAULT_TAG_COLOR;  // never empty after reading

    // Required: id, name. Absent, null or empty color reads as DEFAULT_TAG_COLOR.
    static Result<Tag> from_json(const nlohmann::json& j);
};

struct Clip {
    int64_t id = 0;
    std::string title;
    SharedText content;
    std::optional<std::string> content_type;  // absent: "—" in the Info tab; update forms need it
    std::optional<std::string> source;        // absent or null
    std::optional<std::string> notes;         // absent or null
    std::vector<Tag> tags;                    // absent or null reads as empty
    std::string created_at;
    bool new_capture = false;                 // `_new_capture`
    // A list asked for short contents: `content` is the first part of a text of
    // content_bytes bytes. Otherwise content_bytes is content.size().
    bool content_cut = false;
    int64_t content_bytes = 0;

    // Required: id, title, content, created_at; every tag must read as a Tag.
    static Result<Clip> from_json(const nlohmann::json& j);
    nlohmann::json to_json() const;

    bool is_tagged() const { return !tags.empty(); }
    std::vector<int64_t> tag_ids() const;
};

struct ClipVersion {
    int64_t version_number = 0;
    std::string created_at;
    SharedText content;
    std::optional<std::string> change_summary;  // absent or null
    bool content_cut = false;                   // as in Clip
    int64_t content_bytes = 0;
    // The same for the change summary (a list with a content limit cuts both).
    bool change_summary_cut = false;
    int64_t change_summary_bytes = 0;

    // Required: version_number, created_at, content.
    static Result<ClipVersion> from_json(const nlohmann::json& j);
};

// The update form: all six members, in this order, each replacing the stored value.
struct ClipPayload {
    std::string title;
    std::string content;
    std::string content_type;
    std::optional<std::string> source;
    std::optional<std::string> notes;
    std::vector<int64_t> tag_ids;

    // Fails when the record lacks content_type (the other required members are
    // always present on a read Clip), and for a cut record, whose content would
    // replace the whole text with its first part.
    static Result<ClipPayload> from_clip(const Clip& clip);
    std::string to_body() const;  // JSON with the members in the order above

    // Moving the clip to a tag: the tag takes the first place (the one its card
    // shows) in place of the first tag; the others stay, without a repeat of it.
    void replace_first_tag(int64_t tag_id);
};

// The create form, exactly four members: title (first 50 code points), content,
// content_type "text", source "hotkey".
std::string create_form_body(const std::string& text);

struct TagPayload {
    std::string name;
    std::string color = DEFAULT_TAG_COLOR;
    std::string to_body() const;
};

// `value` of a SettingValue as a tag id: absent, null, "", 0, false or a value
// that does not convert mean no tag. Texts must be decimal integers (white space
// around allowed); numbers are cut to their integer part.
std::optional<int64_t> read_last_tag(const nlohmann::json& setting_value);

// A list read record by record: the records before the first bad one, and that
// failure. An empty object counts as an empty list; any other non-array fails.
template <class T>
struct PartialList {
    std::vector<T> items;
    std::string error;  // empty when every record was read
    bool ok() const { return error.empty(); }
};
PartialList<Clip> read_clip_list(const nlohmann::json& j);
PartialList<Tag> read_tag_list(const nlohmann::json& j);
// Versions fail as a whole.
Result<std::vector<ClipVersion>> read_version_list(const nlohmann::json& j);

// One page of GET /clips/?limit=N: its clips and where the next page starts
// (none on the last). Fails as a whole.
struct ClipPage {
    std::vector<Clip> clips;
    std::optional<std::string> next;
};
Result<ClipPage> read_clip_page(const nlohmann::json& j);

// Text helpers shared by the agent and the interface.
std::string first_code_points(std::string_view utf8, size_t count);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The code point at utf8[i], advancing i past it; an invalid byte reads as
// U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view utf8, size_t& i);

}  // namespace tessarin
