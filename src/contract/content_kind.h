#pragma once

// What a clip's content is, by its content_type: one ContentKind per kind,
// chosen in content_kind() alone, so that a new kind is one module here (and
// one per layer that stores or shows it), not a branch in every file that
// touches a content. Text is the one kind so far.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "contract/result.h"

namespace tessarin {

// Immutable and shared; any thread.
class ContentKind {
public:
    virtual ~ContentKind() = default;

    // The content_type value that names the kind.
    virtual std::string_view name() const = 0;
    // Whether `content`, as a record's JSON member carries it, is one of this
    // kind; the failure says why.
    virtual Status check(std::string_view content) const = 0;
    // A kind whose bytes travel on routes of their own carries a text standing
    // in for them in JSON, and a JSON update may send only that back,
    // unchanged. Text is its own content.
    virtual bool has_stand_in() const { return false; }
    // The text the content gives the search index, beside title and notes.
    virtual std::string_view search_text(std::string_view content) const = 0;
    // How many bytes of the content its short form keeps, at most `limit`: what
    // a list asked for short contents carries, and what a card shows.
    virtual size_t short_form(std::string_view content, size_t limit) const = 0;
    // What a copy back offers, the preferred MIME type first.
    virtual std::vector<std::string> mime_types() const = 0;
    // The content in the Markdown export.
    virtual void append_markdown(std::string& out, std::string_view content) const = 0;
};

// The kind a content_type names. One that no kind registers is text: every
// content was, before kinds existed, and such clips keep behaving as they did.
const ContentKind& content_kind(std::string_view content_type);
// A record without content_type is text.
const ContentKind& content_kind(const Clip& clip);

// Whether a JSON write may set `sent` as a clip's content of `kind`: the kind's
// check, and for a kind with a stand-in only the stored stand-in, unchanged
// (`stored` null: a create, which such a kind never takes as JSON).
Status check_sent_content(const ContentKind& kind, std::string_view sent, const std::string* stored);

// Cuts the record's content to its short form of at most `limit` bytes and
// marks it cut, with its full size (kept from before when it was cut already).
void shorten(Clip& clip, size_t limit);

}  // namespace tessarin
