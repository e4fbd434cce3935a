/*
 * Turns an HTTP request into a reply in two stages. plan() calls route(), which answers at once
 * what needs no storage and otherwise returns a Work: a lane and a step to run with a store. A
 * step's Outcome is a finished reply, a reply with more body to stream, or the next Work, so a
 * large update can go from parsing to diffing to writing on different lanes. Refusals are thrown
 * as Reject and become replies in plan() or guarded(). Changes announced to listeners travel as
 * events on the reply. handle() runs the whole chain on the calling thread.
 */
#include "backend/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "backend/diff.h"
#include "backend/store.h"
#include "contract/clip_json.h"
#include "contract/content_kind.h"
#include "contract/events.h"
#include "contract/query.h"
#include "contract/text.h"

namespace tessarin::backend {

using nlohmann::json;

namespace {

// The same string is the path segment under /settings and the key in the store, so changing it
// moves the address and leaves a value stored under the old key unread.
constexpr const char* LAST_TAG_KEY = "last_tag";

// An answer decided early (a validation failure) travels as this exception
// inside the routes only; handle() turns it into the reply.
struct Reject {
    unsigned status;
    std::string detail;
};

// Being noreturn lets a switch case or a function with a result end in a call to it; the cases
// below that use it have no break and rely on this.
[[noreturn]] void reject(unsigned status, std::string detail) { throw Reject{status, std::move(detail)}; }

json parse_body(const ApiRequest& r) {
    if (r.body.empty()) reject(422, "a JSON body is required");
    try {
        // `depth` counts the objects and arrays around the one that starts.
        return json::parse(r.body, [](int depth, json::parse_event_t event, json&) {
            const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
            // The outermost object or array starts at depth 0, so exactly JSON_DEPTH_LIMIT levels
            // pass and the next one is refused before it is built. Reject is not a
            // json::exception, so it passes the handler below and keeps its own wording.
            if (opens && depth >= JSON_DEPTH_LIMIT) throw Reject{400, "JSON nested too deeply"};
            return true;
        });
    } catch (const json::exception& e) {
        // Syntax, and numbers out of range ("1e999999", 100,000 digits).
        reject(400, std::string("body is not valid JSON: ") + e.what());
    }
}

// How the routes word a member their body lacks or has wrong.
std::string route_words(const FormFault& f) {
    using P = FormFault::Problem;
    // Only `missing` and `wrong_type` name the member; the other wordings are fixed to the body, a
    // tag's name or a colour. A new member that can be empty, too long or malformed needs wording
    // of its own here.
    switch (f.problem) {
        case P::not_object: return "body must be a JSON object";
        case P::missing: return "missing member '" + f.member + "'";
        case P::wrong_type: return "member '" + f.member + "' must be " + f.expected;
        case P::empty: return "tag name must not be empty";
        case P::too_long: return "tag name longer than " + std::to_string(TAG_NAME_LIMIT) + " characters";
        case P::malformed: break;
    }
    return "color must be \"#\" and six hexadecimal digits";
}

void refuse(const std::optional<FormFault>& f) {
    if (f) reject(422, route_words(*f));
}

// A create takes defaults for what it lacks; an update sends all six members.
ClipPayload clip_fields(const json& body, bool update) {
    ClipPayload f;
    // The first fault ends the reading, so a body with both a bad member and bad tag ids is
    // answered for the member.
    refuse(read_clip_members(body, f, update));
    refuse(read_tag_ids(body, f, update));
    return f;
}

// Writes one record's pieces; may change the record first (a cut content).
template <class T>
using PiecesOf = std::function<void(JsonPieces&, T&)>;

// A JSON array of records read from a cursor: one record in memory at a time,
// written in slices. Keeps its store (the cursor's connection) to the end.
// With a page size it writes a page object instead, reading one row past the
// page to learn whether another follows (the cursor must yield page + 1 rows).
template <class T>
class ListBody final : public BodySource {
public:
    using KeyOf = std::string (*)(const T&);
    ListBody(std::shared_ptr<Store> store, std::unique_ptr<Cursor<T>> rows, PiecesOf<T> pieces,
             size_t page = 0, KeyOf key = nullptr)
        : store_(std::move(store)), rows_(std::move(rows)), pieces_(std::move(pieces)), page_(page), key_(key) {}

    // Appends to `out` until it holds at least `limit` bytes or the list ends, and returns true
    // while more may follow. The position is kept in the members, so a call can stop in the middle
    // of a record and the next one goes on from there. After a false the closing bracket is
    // written and next must not be called again.
    bool next(std::string& out, size_t limit) override {
        if (!started_) {
            out += page_ ? "{\"clips\":[" : "[";
            started_ = true;
        }
        while (out.size() < limit) {
            if (in_record_) {
                // write() returning true means the record is done. Until then record_ is not read
                // over, and the same record goes on, in this call or the next.
                in_record_ = !writer_.write(out, limit);
                continue;
            }
            const bool more = rows_->next(record_);
            // With a page of 2 and three rows, the third read finds count_ at 2: that row is
            // dropped and the second row's key becomes "next". With only two rows the third read
            // fails and "next" is null.
            if (page_ && (!more || count_ == page_)) {
                out += "],\"next\":";
                if (more) append_json_string(out, last_key_);
                else out += "null";
                out += '}';
                return false;
            }
            if (!more) {
                out += ']';
                return false;
            }
            if (count_++) out += ',';
            // The key is that of the last row shown, not of the extra row. It is taken before
            // pieces_ runs, since that may change the record, and before the next read replaces
            // it.
            if (page_ && count_ == page_) last_key_ = key_(record_);
            writer_.clear();
            pieces_(writer_, record_);
            in_record_ = true;
        }
        return true;
    }

private:
    std::shared_ptr<Store> store_;       // declared first: outlives the cursor
    std::unique_ptr<Cursor<T>> rows_;
    PiecesOf<T> pieces_;
    // Rows in a page; 0 means a plain array without the page object around it.
    size_t page_;
    // Called only when page_ is set, so a plain list can leave it null. A paged list must pass
    // one.
    KeyOf key_;
    JsonPieces writer_;
    T record_;
    std::string last_key_;
    bool started_ = false;
    bool in_record_ = false;
    size_t count_ = 0;
};

// A clip's pieces, its content cut to its short form of `content_limit` bytes when given.
PiecesOf<Clip> clip_writer(std::optional<size_t> content_limit) {
    // The test is for a limit being given, not for its value: a limit of 0 still cuts.
    if (!content_limit) return [](JsonPieces& p, Clip& c) { clip_pieces(p, c); };
    return [limit = *content_limit](JsonPieces& p, Clip& c) {
        shorten(c, limit);
        clip_pieces(p, c);
    };
}

// A version's pieces, its content and its change summary (a diff of a large
// content is megabytes too) cut to `content_limit` bytes when given.
PiecesOf<ClipVersion> version_writer(std::optional<size_t> content_limit) {
    if (!content_limit) return [](JsonPieces& p, ClipVersion& v) { version_pieces(p, v); };
    return [limit = *content_limit](JsonPieces& p, ClipVersion& v) {
        // A value back from cut_text means the text was cut, and is recorded as its byte count.
        // Without one, the flag and the count are left as they were. Content and summary are cut
        // separately, so either can be short while the other is whole.
        if (auto full = cut_text(v.content, limit)) {
            v.content_cut = true;
            v.content_bytes = *full;
        }
        if (auto full = cut_text(v.change_summary, limit)) {
            v.change_summary_cut = true;
            v.change_summary_bytes = *full;
        }
        version_pieces(p, v);
    };
}

ApiReply reply(unsigned status, std::string body) {
    ApiReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Outcome answer(ApiReply r) {
    Outcome o;
    o.reply = std::move(r);
    return o;
}

// Carries only the next step. Whoever runs the chain must take `next` and ignore the reply, which
// is still at its defaults.
Outcome then(Work w) {
    Outcome o;
    o.next = std::make_unique<Work>(std::move(w));
    return o;
}

// The first part of a list answer, and the rest to stream when there is more.
template <class T>
Outcome list_answer(std::shared_ptr<Store> store, std::unique_ptr<Cursor<T>> rows, PiecesOf<T> pieces,
                    size_t page = 0, typename ListBody<T>::KeyOf key = nullptr) {
    auto body = std::make_shared<ListBody<T>>(std::move(store), std::move(rows), std::move(pieces), page, key);
    Outcome o;
    o.reply.status = 200;
    // The first part is read here, inside the step, so a storage failure in it still becomes an
    // error reply. If it holds the whole list, `rest` stays empty and the cursor and its hold on
    // the store are released on return.
    if (body->next(o.reply.body, BODY_PART)) o.rest = std::move(body);
    return o;
}

bool is_json_media_type(std::string_view ct) {
    // Parameters after the semicolon are ignored: "application/json; charset=utf-8" passes as
    // "application/json".
    std::string_view media = ct.substr(0, ct.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    return equals_ignoring_case(media, "application/json");
}

ApiReply method_not_allowed(std::string allow) {
    ApiReply r = error_reply(405, "method not allowed");
    r.allow = std::move(allow);
    return r;
}

// A path segment that must be a clip's or tag's id; anything else names no resource.
std::optional<int64_t> resource_id(std::string_view segment) {
    // Refused here so that "+5" cannot be a second address for clip 5.
    if (segment.starts_with('+')) return std::nullopt;
    return parse_int64(segment);
}

// Runs a route's step, turning its failures into answers.
Outcome guarded(const std::function<Outcome()>& step) {
    // Reject has no base class, so it needs a handler of its own; std::exception would not catch
    // it. Handlers are tried in order, which is why the general one stands last.
    try {
        return step();
    } catch (const Reject& r) {
        return answer(error_reply(r.status, r.detail));
    } catch (const InvalidText& e) {
        return answer(error_reply(422, e.what()));
    } catch (const StoreUnavailable& e) {
        return answer(error_reply(503, std::string("storage unavailable: ") + e.what()));
    } catch (const StoreError& e) {
        return answer(error_reply(500, std::string("storage failure: ") + e.what()));
    } catch (const std::exception& e) {
        return answer(error_reply(500, std::string("internal failure: ") + e.what()));
    }
}

// Wraps the step in guarded(), so what it throws as a Reject or a std::exception comes back as a
// reply. A Work put together by hand has to do the same for itself.
Work work(Lane lane, std::function<Outcome(const std::shared_ptr<Store>&)> step) {
    Work w;
    w.lane = lane;
    w.run = [step = std::move(step)](const std::shared_ptr<Store>& store) {
        return guarded([&] { return step(store); });
    };
    return w;
}

// A body of any size is parsed off the writer: large ones on the list lane
// first, small ones right where they are written.
constexpr size_t PARSE_ELSEWHERE = 64 * 1024;

using WriteStep = std::function<Outcome(const json& body, const std::shared_ptr<Store>&)>;
// Run on the list lane with a reader, for a large body only: an outcome to
// take instead of going to the writer, or none.
using ReadStep = std::function<std::optional<Outcome>(const json& body, Store& reader)>;

// A body of 65536 bytes is still parsed in the write step; one byte more goes to the list lane
// first. From there the parsed body is shared with the write step, so it is parsed once, and a
// body that is not valid JSON is refused without ever reaching the writer.
Work parse_then_write(std::shared_ptr<const ApiRequest> r, WriteStep write, ReadStep read_first = {}) {
    if (r->body.size() <= PARSE_ELSEWHERE)
        return work(Lane::write, [r, write](const std::shared_ptr<Store>& s) { return write(parse_body(*r), s); });
    return work(Lane::list, [r, write, read_first](const std::shared_ptr<Store>& reader) {
        auto body = std::make_shared<const json>(parse_body(*r));
        if (read_first)
            if (auto instead = read_first(*body, *reader)) return std::move(*instead);
        return then(work(Lane::write, [body, write](const std::shared_ptr<Store>& s) { return write(*body, s); }));
    });
}

// A query's keys: 400 for broken encoding.
QueryKeys query_keys(std::string_view query) {
    auto keys = read_query_keys(query);
    if (!keys) reject(400, keys.error());
    return std::move(*keys);
}

// A query value of the clip lists: 422 for a value out of its key's rules.
template <class T>
T valid(Result<T> read) {
    if (!read) reject(422, read.error());
    return std::move(*read);
}

// The store's filter for the list query: days as bounds on the creation time.
ClipFilter list_filter(const ClipQuery& q) {
    ClipFilter f;
    // Untagged wins when both flags are set.
    f.tagged = q.untagged_only ? ClipFilter::Tagged::untagged
               : q.tagged_only ? ClipFilter::Tagged::tagged
                               : ClipFilter::Tagged::any;
    f.search = q.search.value_or("");
    // Both days must be known to parse before they get here, since the results of parse_day are
    // used unchecked. The callers pass queries that have been through valid().
    if (q.after) f.from = format_day(*parse_day(*q.after));
    if (q.before) {
        // `before` names the last day wanted, so the bound is the day after it: 2024-02-28 gives
        // 2024-02-29, and 2024-12-31 gives 2025-01-01. Counting in sys_days carries the ends of
        // months and years.
        auto next = std::chrono::year_month_day(std::chrono::sys_days(*parse_day(*q.before)) + std::chrono::days(1));
        // Stamps are compared as text: "10000-01-01" would sort before
        // every four-digit year, so the last day of 9999 has no bound.
        if (next.year() <= std::chrono::year(9999)) f.until = format_day(next);
    }
    f.tag_id = q.tag_id;
    f.order = q.order == ClipQuery::Order::newest   ? ClipFilter::Order::newest
              : q.order == ClipQuery::Order::oldest ? ClipFilter::Order::oldest
                                                    : ClipFilter::Order::usual;
    if (q.limit > 0) {
        // A limit of 50 asks the store for 51 rows, which is what ListBody needs to tell whether a
        // next page exists. The route takes the 1 off again for the page size. A cursor without a
        // limit has no effect.
        f.limit = static_cast<size_t>(q.limit) + 1;  // one row past the page
        if (q.cursor) f.start_after = read_page_cursor(*q.cursor);
    }
    return f;
}

// The id goes in beside the creation time so that clips created at the same moment still have
// distinct keys. list_filter reads the key back with read_page_cursor, so the two must agree on
// the form.
std::string page_key(const Clip& c) { return page_cursor(c.created_at, c.id); }

[[noreturn]] void title_too_long() { reject(422, "title longer than " + std::to_string(TITLE_LIMIT) + " characters"); }

// Used for creates, and counts code points rather than bytes. For an update the store reports the
// length itself, as title_too_long, and both roads end in the same message.
void check_title(const std::string& title) {
    if (count_code_points(title) > TITLE_LIMIT) title_too_long();
}

// A key the agent sends so that a repeated create returns the first one's clip.
std::optional<std::string> capture_key(const ApiRequest& r) {
    if (!r.capture_key) return std::nullopt;
    const std::string& k = *r.capture_key;
    // The range leaves out the space (0x20) and control characters. Bytes from 0x80 up fail
    // whether char is signed or not: they are either below 0x21 as negative numbers or above 0x7e.
    if (k.empty() || k.size() > 200 ||
        std::any_of(k.begin(), k.end(), [](char c) { return c < 0x21 || c > 0x7e; }))
        reject(400, "Idempotency-Key must be 1 to 200 visible ASCII characters");
    return k;
}

Outcome create_clip(const ApiRequest& r, const json& body, Store& store) {
    ClipPayload f = clip_fields(body, false);
    check_title(f.title);
    Clip clip;
    int64_t bad_tag = 0;
    // capture_key(r) is evaluated before the call, so a malformed key is refused before anything
    // is stored. Each case listed leaves the function; only a clip that is newly stored goes on to
    // the 201 and its event.
    switch (store.create_clip(f, &clip, &bad_tag, capture_key(r))) {
        case WriteStatus::unknown_tag: reject(422, "unknown tag id " + std::to_string(bad_tag));
        case WriteStatus::replayed: return answer(reply(200, clip_json(clip)));  // stored before: no event
        case WriteStatus::replayed_deleted:
            reject(410, "the clip this Idempotency-Key stored has been deleted since; nothing was stored");
        default: break;
    }
    Outcome out = answer(reply(201, clip_json(clip)));
    // The event is made from the reply's own text, so the body has to be in place first, and
    // listeners get the same JSON as the caller.
    out.reply.events.push_back(clip_created_message(out.reply.body));
    return out;
}

// After this many diffs made stale by other content changes to the same clip,
// the next write stores a note instead of diffing again.
constexpr int DIFF_ATTEMPTS = 3;

// Declared ahead because update_clip and diff_then_write call each other.
Outcome update_clip(int64_t id, std::shared_ptr<const ClipPayload> f, Store& store,
                    const PreparedDiff* prepared, int attempt);

// The diff runs on its own lane, bounded in time; the write then goes on from
// the writer, with the summary for the version it was made against.
Outcome diff_then_write(int64_t id, std::shared_ptr<const ClipPayload> f, DiffRequest needs, int attempt) {
    // Shared by the two ways to a summary and by the write step, so the old content is held once
    // and lives until the last of them is gone.
    auto base = std::make_shared<const DiffRequest>(std::move(needs));
    auto write_with = [id, f, base, attempt](std::string summary) {
        return then(work(Lane::write, [id, f, base, attempt, summary = std::move(summary)](const std::shared_ptr<Store>& s) {
            // A summary is only true against the version it was made from, so that version goes
            // along for the store to compare. If the content has changed since, update_clip can be
            // told needs_diff again and comes back here with a higher attempt.
            PreparedDiff p{base->base_version, summary};
            return update_clip(id, f, *s, &p, attempt + 1);
        }));
    };
    const DiffLimits limits;
    Work w;
    w.lane = Lane::diff;
    // The step ignores its store, and handle() passes null on this lane. Nothing added here may
    // use it.
    w.run = [base, f, write_with, limits](const std::shared_ptr<Store>&) {
        return guarded([&] { return write_with(change_summary(base->base_content.str(), f->content, limits)); });
    };
    // The clock starts when the work is made, not when it runs, so time spent waiting for the lane
    // counts against the limit.
    w.deadline = std::chrono::steady_clock::now() + limits.max_time;
    // The other way on, with slow_change_summary in place of the diff. It takes no store and ends
    // in the same write step, so the update is still stored.
    w.late = [base, f, write_with, limits] {
        return guarded([&] { return write_with(slow_change_summary(base->base_content.str(), f->content, limits)); });
    };
    return then(std::move(w));
}

Outcome update_clip(int64_t id, std::shared_ptr<const ClipPayload> f, Store& store,
                    const PreparedDiff* prepared, int attempt) {
    Clip clip;
    int64_t bad_tag = 0;
    DiffRequest needs;
    PreparedDiff last_resort;
    // Attempts 0, 1 and 2 may each ask for a diff. Attempt 3 puts the fixed note in place of the
    // summary it was given and passes null for `needs`, so a clip that keeps changing cannot send
    // the update round for ever.
    if (attempt >= DIFF_ATTEMPTS) {
        last_resort = {-1, "--- a\n+++ b\nChanges not shown: the clip changed again while they were compared.\n"};
        prepared = &last_resort;
    }
    ClipChanges changed;
    switch (store.update_clip(id, *f, &clip, &bad_tag, prepared, attempt >= DIFF_ATTEMPTS ? nullptr : &needs, &changed)) {
        case WriteStatus::not_found: reject(404, "clip " + std::to_string(id) + " not found");
        case WriteStatus::unknown_tag: reject(422, "unknown tag id " + std::to_string(bad_tag));
        case WriteStatus::title_too_long: title_too_long();
        // Nothing has been answered yet: the new content and the store's request for a diff move
        // on to the diff lane, and the write is tried again from there. A small body arrives here
        // first with no prepared diff at all.
        case WriteStatus::needs_diff: return diff_then_write(id, std::move(f), std::move(needs), attempt);
        default: break;
    }
    Outcome out = answer(reply(200, clip_json(clip)));
    // `changed` is filled by the store during the update, so the event can say what the update
    // touched as well as how the clip looks now.
    out.reply.events.push_back(clip_updated_message(out.reply.body, changed));
    return out;
}

// A tag's name and colour as POST and PUT take them; PUT requires the colour.
TagPayload tag_fields(const json& body, bool update) {
    TagPayload t;
    refuse(read_tag_members(body, t, update));
    return t;
}

Outcome create_tag(const json& body, Store& store) {
    const TagPayload fields = tag_fields(body, false);
    Tag tag;
    // Whether the name is taken is learned from the write itself, not from a lookup before it, so
    // there is no earlier answer that could go stale.
    if (store.create_tag(fields.name, fields.color, &tag) == WriteStatus::duplicate)
        reject(409, "a tag named \"" + fields.name + "\" exists already");
    Outcome out = answer(reply(201, tag_json(tag)));
    out.reply.events.push_back(encode_event(TagCreated{tag}));
    return out;
}

Outcome update_tag(int64_t id, const json& body, Store& store) {
    const TagPayload fields = tag_fields(body, true);
    Tag tag;
    switch (store.update_tag(id, fields.name, fields.color, &tag)) {
        case WriteStatus::not_found: reject(404, "tag " + std::to_string(id) + " not found");
        case WriteStatus::duplicate: reject(409, "a tag named \"" + fields.name + "\" exists already");
        default: break;
    }
    Outcome out = answer(reply(200, tag_json(tag)));
    out.reply.events.push_back(encode_event(TagUpdated{tag}));
    return out;
}

// Deletes answer 204 without a body; the event names what went.
Outcome deleted(const Event& event) {
    // The callers refuse an unknown id before they get here, so a delete that found nothing
    // announces nothing.
    Outcome out = answer(reply(204, std::string()));
    out.reply.events.push_back(encode_event(event));
    return out;
}

// POST /focus and /pick/open: no body, or an object that may carry the asking
// start's token.
FocusRequested focus_request(const ApiRequest& r) {
    FocusRequested e;
    if (r.body.empty()) return e;
    const json body = parse_body(r);
    if (!body.is_object()) reject(422, "body must be a JSON object");
    const auto it = body.find(ACTIVATION_TOKEN_MEMBER);
    if (it == body.end()) return e;
    // A member that is present but null is refused too; a start without a token has to leave it
    // out.
    if (!it->is_string()) reject(422, std::string("member '") + ACTIVATION_TOKEN_MEMBER + "' must be a string");
    if (!is_valid_activation_token(it->get_ref<const std::string&>()))
        reject(422, std::string("member '") + ACTIVATION_TOKEN_MEMBER + "' must be 1 to " +
                        std::to_string(ACTIVATION_TOKEN_LIMIT) + " printable ASCII characters");
    e.activation_token = it->get<std::string>();
    return e;
}

// Everything that decides an answer without storage, then the work for the rest.
std::variant<ApiReply, Work> route(std::shared_ptr<const ApiRequest> req) {
    const ApiRequest& r = *req;
    // Checked ahead of the path, so a body of the wrong type gets 415 even where the address does
    // not exist. A request without a body needs no content type.
    if (!r.body.empty()) {
        if (!r.content_type || !is_json_media_type(*r.content_type))
            reject(415, "request bodies must be sent as application/json");
    }
    if (r.target.empty() || r.target[0] != '/') reject(400, "malformed request target");
    std::string_view target = r.target;
    size_t qmark = target.find('?');
    // "/clips?limit=5" splits into the path "/clips" and the query "limit=5"; without a question
    // mark the path is the whole target and the query is empty.
    std::string_view path = target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);

    // Split "/a/b/c" into its segments.
    std::vector<std::string_view> seg;
    // The target is known to start with a slash, so substr(1) stays in range, and "/" alone gives
    // no segments. An empty piece in the middle is kept: "/a//b" gives "a", "" and "b". The
    // segments are views into the request's target, so the steps below capture parsed values
    // instead of them.
    for (std::string_view p = path.substr(1); !p.empty();) {
        size_t slash = p.find('/');
        seg.push_back(p.substr(0, slash));
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    const std::string_view m = r.method;

    if (seg.size() == 1 && seg[0] == "health") {
        if (m != "GET") return method_not_allowed("GET");
        return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
            if (auto problem = s->health_problem()) return answer(error_reply(503, *problem));
            return answer(reply(200, "{\"status\":\"ok\"}"));
        });
    }

    if (!seg.empty() && seg[0] == "clips") {
        if (seg.size() == 1) {
            if (m == "GET") {
                // The query is read while planning, so a bad one is answered at once without
                // waiting for a lane. The same holds for the other routes that take a query.
                const ClipQuery q = valid(read_clip_query(query_keys(query)));
                ClipFilter f = list_filter(q);
                const bool paged = q.limit > 0;
                auto pieces = clip_writer(q.content_limit);
                // Chosen before `f` is moved into the step. Text searches get a lane of their own
                // and leave the plain lists' lane free.
                const Lane lane = f.search.empty() ? Lane::list : Lane::search;
                return work(lane, [f = std::move(f), paged, pieces](const std::shared_ptr<Store>& s) {
                    auto rows = s->clips(f);
                    if (!paged) return list_answer<Clip>(s, std::move(rows), pieces);
                    // f.limit holds one row past the page.
                    return list_answer<Clip>(s, std::move(rows), pieces, f.limit - 1, page_key);
                });
            }
            if (m == "POST")
                return parse_then_write(req, [req](const json& body, const std::shared_ptr<Store>& s) {
                    // The request goes along because the Idempotency-Key is read from it, not from
                    // the body.
                    return create_clip(*req, body, *s);
                });
            return method_not_allowed("GET, POST");
        }
        // Has to come before the id is parsed, or "count" would be refused as a clip id.
        if (seg.size() == 2 && seg[1] == "count") {
            if (m != "GET") return method_not_allowed("GET");
            ClipFilter f = list_filter(valid(read_clip_filter(query_keys(query))));
            const Lane lane = f.search.empty() ? Lane::list : Lane::search;
            return work(lane, [f = std::move(f)](const std::shared_ptr<Store>& s) {
                return answer(reply(200, "{\"count\":" + std::to_string(s->count_matching(f)) + "}"));
            });
        }
        // Parsed once for the routes below, so an id that is no number gets this 404 whatever
        // follows it and whatever the method.
        std::optional<int64_t> id = resource_id(seg[1]);
        if (!id) reject(404, "no such clip");
        if (seg.size() == 2) {
            if (m == "GET")
                return work(Lane::quick, [id = *id](const std::shared_ptr<Store>& s) {
                    auto clip = s->get_clip(id);
                    if (!clip) reject(404, "clip " + std::to_string(id) + " not found");
                    return answer(reply(200, clip_json(*clip)));
                });
            if (m == "PUT")
                return parse_then_write(
                    req,
                    [id = *id](const json& body, const std::shared_ptr<Store>& s) {
                        auto fields = std::make_shared<const ClipPayload>(clip_fields(body, true));
                        return update_clip(id, std::move(fields), *s, nullptr, 0);
                    },
                    // A large new content is diffed before the writer sees it
                    // (the old one read on a reader), so the writer only writes.
                    [id = *id](const json& body, Store& reader) -> std::optional<Outcome> {
                        // The fields are checked on this lane too, so a large body with a faulty
                        // member is refused before the writer is involved.
                        auto fields = std::make_shared<const ClipPayload>(clip_fields(body, true));
                        auto base = reader.diff_base(id, fields->content);
                        // No base means no diff to prepare here. The parsed body then goes to the
                        // write step above, where update_clip settles the outcome, a 404 included.
                        if (!base) return std::nullopt;
                        return diff_then_write(id, std::move(fields), std::move(*base), 0);
                    });
            if (m == "DELETE")
                return work(Lane::write, [id = *id](const std::shared_ptr<Store>& s) {
                    if (!s->delete_clip(id)) reject(404, "clip " + std::to_string(id) + " not found");
                    return deleted(ClipDeleted{id});
                });
            return method_not_allowed("GET, PUT, DELETE");
        }
        if (seg.size() == 3 && seg[2] == "versions") {
            if (m != "GET") return method_not_allowed("GET");
            auto pieces = version_writer(valid(read_version_query(query_keys(query))).content_limit);
            return work(Lane::list, [id = *id, pieces](const std::shared_ptr<Store>& s) {
                auto rows = s->versions(id);
                // A null cursor means the clip is unknown. A cursor that yields no rows would
                // still answer 200 with an empty array.
                if (!rows) reject(404, "clip " + std::to_string(id) + " not found");
                return list_answer<ClipVersion>(s, std::move(rows), pieces);
            });
        }
        if (seg.size() == 3 && seg[2] == "used") {
            if (m != "POST") return method_not_allowed("POST");
            // A use is no version: only its time is written, and announced.
            return work(Lane::write, [id = *id](const std::shared_ptr<Store>& s) {
                auto used_at = s->mark_used(id);
                if (!used_at) reject(404, "clip " + std::to_string(id) + " not found");
                Outcome out = answer(reply(200, "{\"status\":\"ok\"}"));
                out.reply.events.push_back(encode_event(ClipUsed{id, *used_at}));
                return out;
            });
        }
        if (seg.size() == 4 && seg[2] == "versions") {
            if (m != "GET") return method_not_allowed("GET");
            std::optional<int64_t> number = resource_id(seg[3]);
            if (!number) reject(404, "no such version");
            return work(Lane::quick, [id = *id, number = *number](const std::shared_ptr<Store>& s) {
                bool clip_known = false;
                auto v = s->get_version(id, number, &clip_known);
                // The two 404s differ, so clip_known is looked at first: without it, a missing
                // clip would be reported as a clip lacking that version.
                if (!clip_known) reject(404, "clip " + std::to_string(id) + " not found");
                if (!v) reject(404, "clip " + std::to_string(id) + " has no version " + std::to_string(number));
                return answer(reply(200, version_json(*v)));
            });
        }
        reject(404, "not found");
    }

    if (seg.size() == 1 && seg[0] == "tags") {
        if (m == "GET")
            return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
                std::string body = "[";
                auto tags = s->list_tags();
                for (size_t i = 0; i < tags.size(); ++i) {
                    if (i) body += ',';
                    body += tag_json(tags[i]);
                }
                body += ']';
                return answer(reply(200, std::move(body)));
            });
        if (m == "POST")
            return parse_then_write(req, [](const json& body, const std::shared_ptr<Store>& s) {
                return create_tag(body, *s);
            });
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 2 && seg[0] == "tags") {
        std::optional<int64_t> id = resource_id(seg[1]);
        if (!id) reject(404, "no such tag");
        if (m == "GET")
            return work(Lane::quick, [id = *id](const std::shared_ptr<Store>& s) {
                int64_t count = 0;
                auto tag = s->get_tag(id, &count);
                if (!tag) reject(404, "tag " + std::to_string(id) + " not found");
                std::string body = tag_json(*tag);
                // Drops the closing brace so that the count can be added as one more member:
                // {"id":4} becomes {"id":4,"clip_count":3}. This relies on tag_json ending in the
                // brace and writing at least one member, since the added text starts with a comma.
                body.pop_back();
                body += ",\"clip_count\":" + std::to_string(count) + "}";
                return answer(reply(200, std::move(body)));
            });
        if (m == "PUT")
            return parse_then_write(req, [id = *id](const json& body, const std::shared_ptr<Store>& s) {
                return update_tag(id, body, *s);
            });
        if (m == "DELETE")
            return work(Lane::write, [id = *id](const std::shared_ptr<Store>& s) {
                if (!s->delete_tag(id, LAST_TAG_KEY)) reject(404, "tag " + std::to_string(id) + " not found");
                return deleted(TagDeleted{id});
            });
        return method_not_allowed("GET, PUT, DELETE");
    }

    // Only this one key can be reached from outside; another name under /settings falls through to
    // the last 404.
    if (seg.size() == 2 && seg[0] == "settings" && seg[1] == LAST_TAG_KEY) {
        if (m == "GET")
            return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
                std::string body = "{\"value\":";
                append_json_optional(body, s->get_setting(LAST_TAG_KEY));
                return answer(reply(200, body + "}"));
            });
        if (m == "POST") {
            auto q = query_keys(query);
            auto it = q.find("value");
            if (it == q.end()) reject(422, "missing query key 'value'");
            // The value comes from the query, not the body, and is copied into the step because
            // `q` is gone by the time it runs.
            return work(Lane::write, [value = it->second](const std::shared_ptr<Store>& s) {
                s->set_setting(LAST_TAG_KEY, value);
                return answer(reply(200, "{\"status\":\"ok\"}"));
            });
        }
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 1 && seg[0] == "import") {
        if (m != "POST") return method_not_allowed("POST");
        // Many clips in one transaction: the writer's work, off the io thread.
        return work(Lane::write, [req](const std::shared_ptr<Store>& s) { return answer(import_reply(*s, req->body)); });
    }

    // The event stream: the transport hands a GET with an upgrade to the
    // WebSocket handshake before it gets here.
    if (seg.size() == 1 && seg[0] == "ws") {
        if (m != "GET") return method_not_allowed("GET");
        reject(400, "the event stream needs a WebSocket upgrade");
    }

    if (seg.size() == 1 && seg[0] == "focus") {
        if (m != "POST") return method_not_allowed("POST");
        ApiReply out = reply(200, "{\"status\":\"ok\"}");
        // The event is the whole effect; nothing is stored, so no lane is needed. A faulty body
        // throws here, before `out` is returned, and so nothing is announced.
        out.events.push_back(encode_event(focus_request(r)));
        return out;
    }

    if (seg.size() == 1 && seg[0] == "pick") {
        if (m != "GET") return method_not_allowed("GET");
        const PickQuery q = valid(read_pick_query(query_keys(query)));
        auto pieces = clip_writer(q.content_limit);
        return work(Lane::search, [q, pieces](const std::shared_ptr<Store>& s) {
            std::string body = "{\"clips\":[";
            JsonPieces writer;
            bool first = true;
            // The clips are taken by non-const reference because `pieces` may shorten their
            // content in place. The reply is built whole instead of streamed, with q.limit passed
            // to the store to bound the number of clips.
            for (Clip& c : s->pick(q.text, static_cast<size_t>(q.limit))) {
                if (!first) body += ',';
                first = false;
                // Without this the pieces of the clips before would be written again with each new
                // one.
                writer.clear();
                pieces(writer, c);
                body += writer.text();
            }
            return answer(reply(200, body + "]}"));
        });
    }

    if (seg.size() == 2 && seg[0] == "pick" && seg[1] == "open") {
        if (m != "POST") return method_not_allowed("POST");
        ApiReply out = reply(200, "{\"status\":\"ok\"}");
        // Both routes take the same body, so the token is read as for /focus and moved into an
        // event of the other type.
        out.events.push_back(encode_event(PickRequested{focus_request(r).activation_token}));
        return out;
    }

    reject(404, "not found");
}

}  // namespace

ApiReply error_reply(unsigned status, std::string_view detail) {
    std::string body = "{\"detail\":";
    // A detail can quote what the client sent, and the reply must be valid JSON. Text that is not
    // valid UTF-8 is therefore replaced as a whole, not repaired.
    append_json_string(body, is_valid_utf8(detail) ? std::string(detail) : std::string("invalid request"));
    body += '}';
    return reply(status, std::move(body));
}

// Returns a 403 for a refused request and nothing for an accepted one. An Origin header refuses it
// whatever the host. The Host must be localhost or a loopback address in one of the spellings
// below, with or without a port.
std::optional<ApiReply> check_access(std::optional<std::string_view> host, bool has_origin) {
    if (has_origin) return error_reply(403, "requests from web pages are not accepted");
    if (!host) return error_reply(403, "missing Host header");
    std::string_view h = *host;
    std::string_view name = h;
    // An IPv6 address has colons of its own, so its name ends at the bracket: "[::1]:8080" splits
    // into "[::1]" and ":8080". With the bracket unclosed the whole text becomes the name and
    // matches nothing; a bare "::1" gives an empty name and is refused as well.
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        name = close == std::string_view::npos ? h : h.substr(0, close + 1);
    } else {
        name = h.substr(0, h.find(':'));
    }
    std::string_view rest = h.substr(name.size());
    // What follows the name is either nothing or a colon with one to five digits. A colon alone is
    // refused, and so is "localhost.example", where the dot stays part of the name.
    bool port_ok = rest.empty() || (rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
                                    rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
    bool name_ok = equals_ignoring_case(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
    if (!name_ok || !port_ok) return error_reply(403, "host not allowed");
    return std::nullopt;
}

std::variant<ApiReply, Work> Api::plan(std::shared_ptr<const ApiRequest> request) {
    try {
        // Only what route() throws itself is caught here. The steps it returns run later, after
        // this function is left, and rely on guarded().
        return route(std::move(request));
    } catch (const Reject& r) {
        return error_reply(r.status, r.detail);
    } catch (const std::exception& e) {
        return error_reply(500, std::string("internal failure: ") + e.what());
    }
}

ApiReply Api::handle(const ApiRequest& request) {
    // The request is copied because the steps share ownership of it, while the caller only lends a
    // reference.
    auto planned = plan(std::make_shared<const ApiRequest>(request));
    if (auto* now = std::get_if<ApiReply>(&planned)) return std::move(*now);
    // The store belongs to this object, so the pointer's deleter does nothing. That holds up
    // because the steps and any streamed rest are finished with before this function returns.
    const std::shared_ptr<Store> store(&store_, [](Store*) {});
    Work w = std::move(std::get<Work>(planned));
    for (;;) {
        // The deadline and `late` are not looked at here: a diff runs in place, held only to the
        // limits passed to change_summary.
        Outcome out = w.run(w.lane == Lane::diff ? nullptr : store);
        if (out.next) {
            w = std::move(*out.next);
            continue;
        }
        if (out.rest)
            while (out.rest->next(out.reply.body, SIZE_MAX)) {
            }
        return std::move(out.reply);
    }
}

}  // namespace tessarin::backend
