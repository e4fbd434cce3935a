#pragma once

// What the feed lists: one value, owned by the feed and set by the window. The
// loads ask the service with it, and a clip that arrives by a live event is
// admitted by the same value, so a filter added here is never missed by one of them.

#include <cstdint>
#include <optional>

#include <QString>

#include "backend_link/client.h"
#include "contract/records.h"

namespace tessarin::gui {

struct FeedFilter {
    std::optional<int64_t> tag_id;  // none: every tag
    std::optional<QString> search;
    std::optional<QString> after;   // yyyy-MM-dd, inclusive
    std::optional<QString> before;

    // A live clip's place in the feed: not listed, listed, or only the service
    // can tell (a search or a date range is judged by the service's own rules).
    enum class Admission { no, yes, ask_service };
    Admission admits(const Clip& clip) const;

    // The feed's query: tagged clips only, with this filter.
    ClipQuery query() const;

    bool operator==(const FeedFilter&) const = default;
};

}  // namespace tessarin::gui
