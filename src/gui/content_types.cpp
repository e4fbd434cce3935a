#include "gui/content_types.h"

#include <QMimeData>

#include "gui/long_text.h"

namespace tessarin::gui {

namespace {

// Plain text: the title on the card, the text a part at a time in the panel,
// text/plain on the clipboard.
class TextView final : public ContentView {
public:
    QString card_name(const Clip& clip) const override { return QString::fromStdString(clip.title); }
    void show(LongText& view, const SharedText& content) const override { view.show(content); }
    std::unique_ptr<QMimeData> mime_data(const SharedText& content) const override {
        auto data = std::make_unique<QMimeData>();
        data->setText(QString::fromStdString(content.str()));
        return data;
    }
    std::string tool_mime_type() const override { return "text/plain"; }
};

}  // namespace

const ContentView& content_type_view(const std::optional<std::string>& content_type) {
    // Text is the only type stored so far; every other name reads as it.
    static const TextView text;
    (void)content_type;
    return text;
}

}  // namespace tessarin::gui
