/*
 * Picks the kind that rules a clip's content and applies it: check_sent_content decides whether a
 * write may set a content, and shorten cuts one to the kind's short form.
 */
#include "contract/content_kind.h"

#include "contract/clip_json.h"
#include "contract/content_text.h"

namespace tessarin {

const ContentKind& content_kind(std::string_view content_type) {
    // Every kind there is. A new kind adds its entry here and nowhere else.
    static const ContentKind* const kinds[] = {&text_content()};
    for (const ContentKind* kind : kinds)
        if (kind->name() == content_type) return *kind;
    return text_content();
}

const ContentKind& content_kind(const Clip& clip) {
    return clip.content_type ? content_kind(*clip.content_type) : text_content();
}

Status check_sent_content(const ContentKind& kind, std::string_view sent, const std::string* stored) {
    if (!kind.has_stand_in()) return kind.check(sent);
    if (!stored) return Status::failure(std::string(kind.name()) + " clips are made on a route of their own");
    if (sent != *stored)
        return Status::failure("the content of a " + std::string(kind.name()) +
                               " clip changes only on a route of its own; send its text back unchanged");
    return {};
}

void shorten(Clip& clip, size_t limit) {
    const std::string& text = clip.content.str();
    const size_t keep = content_kind(clip).short_form(text, limit);
    if (keep >= text.size()) return;
    // A clip of 5000 bytes cut to 200 and then to 50 still reports 5000, not 200.
    const auto full = clip.content_cut ? clip.content_bytes : static_cast<int64_t>(text.size());
    // `text` refers into the old content and may dangle after this assignment, so `full` is taken
    // before it.
    clip.content = SharedText(text.substr(0, keep));
    clip.content_cut = true;
    clip.content_bytes = full;
}

}  // namespace tessarin
