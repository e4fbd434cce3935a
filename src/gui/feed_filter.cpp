/*
 * Turns one filter value into a verdict on a single clip and into a service query; both keep to
 * tagged clips.
 */
#include "gui/feed_filter.h"

#include <algorithm>

namespace tessarin::gui {

namespace {

// A text that is set but empty adds no condition to the query.
std::optional<std::string> non_empty(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    return text->toStdString();
}

}  // namespace

FeedFilter::Admission FeedFilter::admits(const Clip& clip) const {
    if (!clip.is_tagged()) return Admission::no;
    // Decided here before the service is considered: a clip without the wanted tag is refused even
    // when a search is set.
    if (tag_id && std::none_of(clip.tags.begin(), clip.tags.end(), [this](const Tag& t) { return t.id == *tag_id; }))
        return Admission::no;
    if (search || after || before) return Admission::ask_service;
    return Admission::yes;
}

ClipQuery FeedFilter::query() const {
    ClipQuery query;
    query.tagged_only = true;
    query.search = non_empty(search);
    query.after = non_empty(after);
    query.before = non_empty(before);
    query.tag_id = tag_id;
    return query;
}

}  // namespace tessarin::gui
