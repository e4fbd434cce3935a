#include "backend/store_content.h"

#include <utility>

#include "contract/content_text.h"

namespace tessarin::backend {

namespace {

// Text lives in clips.content itself; every write checks it is UTF-8.
class StoredText final : public StoredContent {
public:
    void bind(Store::Statement& s, int index, std::string_view sent, const std::string* stored) const override {
        if (auto checked = check_sent_content(text_content(), sent, stored); !checked) throw InvalidText(checked.error());
        s.bind_stored(index, sent);
    }
    std::string_view index_text(std::string_view content) const override {
        return text_content().search_text(content);
    }
};

}  // namespace

const StoredContent& stored_content(std::string_view content_type) {
    static const StoredText text;
    // Each kind the store keeps, by the contract's kind; a new kind adds its entry here.
    static const std::pair<const ContentKind*, const StoredContent*> kinds[] = {{&text_content(), &text}};
    const ContentKind& kind = content_kind(content_type);
    for (const auto& [k, stored] : kinds)
        if (k == &kind) return *stored;
    return text;
}

}  // namespace tessarin::backend
