#pragma once

// The records that cross the boundary between the service and its clients, as
// both sides hold them (the store reads its rows into these too), and the one
// place where their reading rules live: required members, defaults for absent
// or null, and the write forms' rules. Their JSON is written by clip_json.h.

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
// What a clip is when nothing says otherwise: the create form's and the
// export's default, and what a capture sends.
inline constexpr const char* DEFAULT_CONTENT_TYPE = "text";
inline constexpr size_t TITLE_LIMIT = 1000;     // code points
inline constexpr size_t TAG_NAME_LIMIT = 200;   // code points
// A clip's identifier from store to store (exports, sync).
inline constexpr size_t UID_LIMIT = 200;        // code points
// How deeply JSON from outside (a request, an export, a sync record) may nest.
inline constexpr int JSON_DEPTH_LIMIT = 64;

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
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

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
    // content_bytes bytes. Otherwise content_bytes is content.size() once read.
    bool content_cut = false;
    int64_t content_bytes = 0;

    // Required: id, title, content, created_at; every tag must read as a Tag.
    static Result<Clip> from_json(const nlohmann::json& j);
    // The record as the service writes it (clip_json.h), read back as JSON.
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

// What a create or an update writes; the update form sends all six members, in
// this order, each replacing the stored value. tag_ids hold no repeats once read.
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
// content_type DEFAULT_CONTENT_TYPE, source "hotkey".
std::string create_form_body(const std::string& text);

struct TagPayload {
    std::string name;
    std::string color = DEFAULT_TAG_COLOR;
    std::string to_body() const;
};

// Which members of a clip an update really changed. The search index holds
// title, content and notes.
struct ClipChanges {
    bool title = false;
    bool content = false;
    bool content_type = false;
    bool source = false;
    bool notes = false;
    bool tags = false;  // the ids or their order

    bool any() const { return title || content || content_type || source || notes || tags; }
    bool indexed_text() const { return title || content || notes; }
    friend bool operator==(const ClipChanges&, const ClipChanges&) = default;

    // The changed members' names in record order: "title", "content",
    // "content_type", "source", "notes", "tags".
    std::vector<std::string_view> names() const;
    // False for a name that is no member.
    bool set(std::string_view name);
};

// What `sent` changes of `stored`, byte for byte (a kind whose content travels
// apart is compared by its stand-in, which is what both hold).
ClipChanges changed_members(const Clip& stored, const ClipPayload& sent);

// A member that a write form (a request body, a clip or tag of an export) did
// not take. The rules are the contract's; each form words the fault its own way.
struct FormFault {
    enum class Problem {
        not_object,  // the record itself: no member
        missing,
        wrong_type,  // `expected` says what it must be: "text", "text or null"...
        empty,       // a tag name that is only white space
        too_long,    // a tag name over TAG_NAME_LIMIT
        malformed,   // a colour that is not "#rrggbb"
    };
    Problem problem;
    std::string member;
    std::string expected;
};

// title, content, content_type, source and notes as a write takes them: title
// and content text; content_type text, DEFAULT_CONTENT_TYPE when absent; source
// and notes text or null, null when absent. With `all_required` (an update)
// none may be absent. The texts are moved out of a mutable `j`.
std::optional<FormFault> read_clip_members(const nlohmann::json& j, ClipPayload& out, bool all_required);
std::optional<FormFault> read_clip_members(nlohmann::json& j, ClipPayload& out, bool all_required);
// One text member of a write form, moved out of `j`: a fault when it is absent
// and required (otherwise `out` stays as it is) or not text; with `nullable`,
// null reads as nothing.
std::optional<FormFault> read_text_member(nlohmann::json& j, const char* name, bool required, std::string& out);
std::optional<FormFault> read_text_member(nlohmann::json& j, const char* name, bool required,
                                          std::optional<std::string>& out, bool nullable = true);
// tag_ids: an array of integers, each repeat dropped (the first place kept).
std::optional<FormFault> read_tag_ids(const nlohmann::json& j, ClipPayload& out, bool required);
// A tag's name (trimmed, not empty, at most TAG_NAME_LIMIT characters) and
// colour ("#rrggbb" in either case, DEFAULT_TAG_COLOR when absent unless required).
std::optional<FormFault> read_tag_members(const nlohmann::json& j, TagPayload& out, bool color_required);

bool is_hex_color(std::string_view color);

// `value` of a SettingValue as a tag id: absent, null, "", 0, false or a value
// that does not convert mean no tag. Texts must be decimal integers (white space
// around allowed); numbers are cut to their integer part.
std::optional<int64_t> read_last_tag(const nlohmann::json& setting_value);
// The stored setting's text as a tag id: a decimal integer, white space around allowed.
std::optional<int64_t> tag_id_text(std::string_view text);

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

}  // namespace tessarin
