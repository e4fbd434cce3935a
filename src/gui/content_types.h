#pragma once

// What the interface does with a clip's content, one implementation per
// content type: the name its card shows, how the detail panel's Content tab
// shows it, and what a copy puts on the clipboard. content_type_view() chooses by
// the clip's content_type; a type without its own implementation is handled as
// text. A new type (an image, HTML) is one more implementation here, chosen in
// content_type_view(). Interface thread only.

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "contract/records.h"

class QMimeData;

namespace tessarin::gui {

class LongText;

class ContentView {
public:
    virtual ~ContentView() = default;

    // The name on the clip's card.
    virtual QString card_name(const Clip& clip) const = 0;
    // Shows the content in the Content tab's view.
    virtual void show(LongText& view, const SharedText& content) const = 0;
    // The clipboard's data for the content (both selections take it).
    virtual std::unique_ptr<QMimeData> mime_data(const SharedText& content) const = 0;
    // The one MIME type handed to a copy tool that takes a single type (wl-copy).
    virtual std::string tool_mime_type() const = 0;
};

// The implementation for a clip's content_type (unset or unknown: text).
const ContentView& content_type_view(const std::optional<std::string>& content_type);

}  // namespace tessarin::gui
