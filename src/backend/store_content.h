#pragma once

// How the store keeps each kind of content (contract/content_kind.h says what
// a kind is): what a write must hold, where its bytes go, and what the search
// index gets of it. One StoredContent per kind, chosen in stored_content()
// alone. Include only from store*.cpp.

#include <string>
#include <string_view>

#include "backend/store.h"
#include "backend/store_internal.h"
#include "contract/content_kind.h"

namespace tessarin::backend {

class StoredContent {
public:
    virtual ~StoredContent() = default;
    // Refuses a content this kind cannot store (InvalidText, with the reason),
    // then binds it as the clips row's `content`. `stored`: the content the
    // clip holds now (an update), or null (a new clip).
    virtual void bind(Store::Statement& s, int index, std::string_view sent, const std::string* stored) const = 0;
    // The content's part of the search index, before folding.
    virtual std::string_view index_text(std::string_view content) const = 0;
};

const StoredContent& stored_content(std::string_view content_type);

}  // namespace tessarin::backend
