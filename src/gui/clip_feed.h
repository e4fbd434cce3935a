#pragma once

#include <optional>

#include <QWidget>

#include "backend_link/client.h"
#include "backend_link/records.h"
#include "gui/clip_meta.h"

namespace tessarin::gui {

class ClipFeed : public QWidget {
    Q_OBJECT

public:
    explicit ClipFeed(Client client, QWidget* parent = nullptr);

    std::optional<int64_t> current_tag_id;

    void load_clips(const std::optional<QString>& search = std::nullopt,
                    const std::optional<QString>& after = std::nullopt,
                    const std::optional<QString>& before = std::nullopt,
                    std::optional<int64_t> tag_id = std::nullopt);
    void load_inbox();
    void set_tag(int64_t tag_id);
    void clear_tag();
    void search(const std::optional<QString>& text = std::nullopt);
    void set_highlighted(bool active);
    void set_inbox_highlighted(bool active);
    void set_feed_highlighted(bool active);

    void add_pending_clip(const tessarin::Clip& clip);
    void update_clip_card(const tessarin::Clip& clip);

signals:
    void clip_selected(const tessarin::Clip& clip);

private:
    Client client_;
};

}  // namespace tessarin::gui
