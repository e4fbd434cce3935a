/*
 * Turns events into messages of the form {"event":name,"data":payload} and back. Writing visits
 * the Event variant twice, for the type's name and, through Data, for its payload. Reading parses
 * the text, finds the payload type whose name matches and hands the data to that type's read
 * overload. Both directions take the name from the type itself, so they cannot drift apart. A
 * decoded message ends in one of three ways: an event, an empty result to ignore, or a failure
 * flag.
 */
#include "contract/events.h"

#include <nlohmann/json.hpp>

#include "contract/clip_json.h"

namespace tessarin {

using nlohmann::json;

namespace {

constexpr const char* CHANGED = "changed";

// Both parts go in as they are: `data` must already be complete JSON, and `name` must need no
// escaping.
std::string message(std::string_view name, std::string_view data) {
    std::string out = "{\"event\":\"";
    out.append(name);
    out += "\",\"data\":";
    out.append(data);
    out += '}';
    return out;
}

// A clip's JSON object with "changed" added at its end: its own members stay
// as they are, so a listener that does not know it reads the clip as before.
std::string with_changes(std::string_view clip, const ClipChanges& changed) {
    // Drops the closing brace and reopens the object, so `clip` must end in } with nothing after
    // it and hold at least one member, or the comma would be misplaced. {"id":7} with no names
    // becomes {"id":7,"changed":[]}.
    std::string out(clip.substr(0, clip.size() - 1));
    out += ",\"";
    out += CHANGED;
    out += "\":[";
    const auto names = changed.names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, names[i]);
    }
    out += "]}";
    return out;
}

std::string id_json(int64_t id) { return "{\"id\":" + std::to_string(id) + "}"; }

// --- Each payload, written ---

std::string token_json(const std::string& token) {
    if (token.empty()) return "{}";
    std::string out = "{\"";
    out += ACTIVATION_TOKEN_MEMBER;
    out += "\":";
    append_json_string(out, token);
    return out + '}';
}

// One overload for each alternative of Event; std::visit does not compile if one is missing.
struct Data {
    std::string operator()(const ClipCreated& e) const { return clip_json(e.clip); }
    std::string operator()(const ClipUpdated& e) const {
        // An unset `changed` leaves the member out, while a set but empty one writes an empty
        // list, so a reader can tell the two apart.
        return e.changed ? with_changes(clip_json(e.clip), *e.changed) : clip_json(e.clip);
    }
    std::string operator()(const ClipDeleted& e) const { return id_json(e.id); }
    std::string operator()(const TagCreated& e) const { return tag_json(e.tag); }
    std::string operator()(const TagUpdated& e) const { return tag_json(e.tag); }
    std::string operator()(const TagDeleted& e) const { return id_json(e.id); }
    // Without a token the data is the {} every listener has always read.
    std::string operator()(const FocusRequested& e) const { return token_json(e.activation_token); }
    std::string operator()(const PickRequested& e) const { return token_json(e.activation_token); }
    std::string operator()(const ClipUsed& e) const {
        std::string out = "{\"id\":" + std::to_string(e.id) + ",\"used_at\":";
        append_json_string(out, e.used_at);
        return out + '}';
    }
    std::string operator()(const ClipsImported& e) const { return e.counts.to_json(); }
};

// --- And read: false when the data cannot be read (the stream then drops).
// `data` is null when the message has none.

const json* object(const json* data) { return data && data->is_object() ? data : nullptr; }

// A deletion's data: an object with a positive integer `id`.
bool read_id(const json* data, int64_t& id) {
    if (!object(data)) return false;
    const auto it = data->find("id");
    // The parser stores non-negative integers as unsigned, and 9223372036854775808 would turn
    // negative in an int64_t, so the range is checked before converting. A number written as 7.0
    // is a float and is refused.
    if (it == data->end() || !it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
        return false;
    id = it->get<int64_t>();
    // `id` has been assigned even when zero or a negative value makes this fail, so callers must
    // go by the result.
    return id > 0;
}

bool read_clip(const json* data, Clip& clip) {
    if (!object(data)) return false;
    auto c = Clip::from_json(*data);
    if (!c) return false;
    // Reached only after a full read; on failure the caller's clip is untouched.
    clip = std::move(*c);
    return true;
}

bool read(const json* data, ClipCreated& e) { return read_clip(data, e.clip); }
bool read(const json* data, ClipUpdated& e) {
    if (!read_clip(data, e.clip)) return false;
    // An extension: read when it is a list of names, left out otherwise.
    const auto it = data->find(CHANGED);
    if (it == data->end() || !it->is_array()) return true;
    ClipChanges changed;
    // Entries that are not strings are skipped without failing the event, and an empty list still
    // sets e.changed below.
    for (const json& n : *it)
        if (n.is_string()) changed.set(n.get_ref<const std::string&>());
    e.changed = changed;
    return true;
}
bool read(const json* data, ClipDeleted& e) { return read_id(data, e.id); }
bool read_tag(const json* data, Tag& tag) {
    if (!object(data)) return false;
    auto t = Tag::from_json(*data);
    if (!t) return false;
    tag = std::move(*t);
    return true;
}
bool read(const json* data, TagCreated& e) { return read_tag(data, e.tag); }
bool read(const json* data, TagUpdated& e) { return read_tag(data, e.tag); }
bool read(const json* data, TagDeleted& e) { return read_id(data, e.id); }
// Read whatever the data: a token that is missing or not one is left out, and
// the request still stands.
bool read_token(const json* data, std::string& token) {
    if (!object(data)) return true;
    const auto it = data->find(ACTIVATION_TOKEN_MEMBER);
    if (it != data->end() && it->is_string() && is_valid_activation_token(it->get_ref<const std::string&>()))
        token = it->get<std::string>();
    return true;
}
bool read(const json* data, FocusRequested& e) { return read_token(data, e.activation_token); }
bool read(const json* data, PickRequested& e) { return read_token(data, e.activation_token); }
bool read(const json* data, ClipUsed& e) {
    if (!read_id(data, e.id)) return false;
    const auto it = data->find("used_at");
    // Unlike the optional extras of other events, used_at is required, but any string passes: its
    // format is not checked.
    if (it == data->end() || !it->is_string()) return false;
    e.used_at = it->get<std::string>();
    return true;
}
bool read(const json* data, ClipsImported& e) {
    if (!object(data)) return true;
    // Pairs each member name with the field it fills. A count that is missing or not an integer
    // keeps its initial value, and the event still stands, even with no data at all.
    for (auto [name, count] : {std::pair{"added", &e.counts.added}, std::pair{"skipped", &e.counts.skipped},
                               std::pair{"tags_created", &e.counts.tags_created}}) {
        const auto it = data->find(name);
        if (it != data->end() && it->is_number_integer()) *count = it->get<int64_t>();
    }
    return true;
}

// The payload type whose name the message carries.
template <size_t I = 0>
DecodedEvent decode_named(std::string_view name, const json* data) {
    // Walks the variant's alternatives by index at compile time; reaching the end means no type
    // has this name. A type added to Event is found here without a change, but needs its own read
    // overload.
    if constexpr (I == std::variant_size_v<Event>) {
        return {};  // unknown: ignored
    } else {
        using E = std::variant_alternative_t<I, Event>;
        if (name != E::name) return decode_named<I + 1>(name, data);
        E e;
        // The name is known but its data is bad: this is flagged as a failure, where an unknown
        // name is not.
        if (!read(data, e)) return {std::nullopt, true};
        return {Event(std::move(e)), false};
    }
}

}  // namespace

bool is_valid_activation_token(std::string_view token) {
    if (token.empty() || token.size() > ACTIVATION_TOKEN_LIMIT) return false;
    for (const char ch : token)
        if (ch < 0x20 || ch > 0x7e) return false;
    return true;
}

std::string ImportCounts::to_json() const {
    return "{\"added\":" + std::to_string(added) + ",\"skipped\":" + std::to_string(skipped) +
           ",\"tags_created\":" + std::to_string(tags_created) + "}";
}

std::string encode_event(const Event& event) {
    const std::string_view name = std::visit([](const auto& e) { return std::decay_t<decltype(e)>::name; }, event);
    return message(name, std::visit(Data{}, event));
}

// Takes a clip already written as JSON and gives the same message as encode_event would for that
// clip. The parameter hides the function clip_json here.
std::string clip_created_message(std::string_view clip_json) { return message(ClipCreated::name, clip_json); }

std::string clip_updated_message(std::string_view clip_json, const ClipChanges& changed) {
    // The list is added even when `changed` is empty, unlike encode_event with an unset `changed`.
    return message(ClipUpdated::name, with_changes(clip_json, changed));
}

DecodedEvent decode_event(std::string_view text) {
    try {
        // With exceptions off, malformed text comes back as a discarded value; the catch below
        // covers what the reading steps may throw.
        const auto j = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded() || !j.is_object()) return {std::nullopt, true};
        const auto event = j.find("event");
        // An object without a text name counts as unknown and is ignored, not as a failure.
        if (event == j.end() || !event->is_string()) return {};
        const auto data = j.find("data");
        // The pointer leads into `j`, which outlives the call. A "data" of null gives a non-null
        // pointer to a JSON null, which object() treats like absent data.
        return decode_named(event->get_ref<const std::string&>(), data == j.end() ? nullptr : &*data);
    } catch (const std::exception&) {
        return {std::nullopt, true};
    }
}

}  // namespace tessarin
