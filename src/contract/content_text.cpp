#include "contract/content_text.h"

#include <algorithm>

#include "contract/text.h"

namespace tessarin {

namespace {

// A fence longer than any run of backticks in the text, so no line of it can close the block.
std::string fence_for(std::string_view text) {
    size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<size_t>(3, longest + 1), '`');
}

class TextContent final : public ContentKind {
public:
    std::string_view name() const override { return DEFAULT_CONTENT_TYPE; }

    Status check(std::string_view content) const override {
        if (!is_valid_utf8(content)) return Status::failure("text is not valid UTF-8");
        return {};
    }

    std::string_view search_text(std::string_view content) const override { return content; }

    size_t short_form(std::string_view content, size_t limit) const override { return cut_before(content, limit); }

    std::vector<std::string> mime_types() const override { return {"text/plain"}; }

    // A code block whose fence no line of the text can close.
    void append_markdown(std::string& out, std::string_view content) const override {
        const std::string fence = fence_for(content);
        out += '\n';
        out += fence;
        out += '\n';
        out += content;
        if (!content.empty() && content.back() != '\n') out += '\n';
        out += fence;
        out += '\n';
    }
};

}  // namespace

const ContentKind& text_content() {
    static const TextContent kind;
    return kind;
}

}  // namespace tessarin
