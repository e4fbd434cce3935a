#pragma once

// The middle pane: the inbox of untagged clips above the feed of tagged ones,
// with the steps of the capture triage that move a clip from one to the other.
// Interface thread only; every load blocks it for up to 3 s.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "backend_link/client.h"
#include "backend_link/records.h"
#include "gui/clip_card.h"
#include "gui/clip_meta.h"

class QFrame;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tessarin::gui {

class ClipListView;

class ClipFeed : public QWidget {
    Q_OBJECT

public:
    static constexpr int INBOX_HEIGHT = 130;
    static constexpr int INBOX_RENAME_HEIGHT = 180;

    explicit ClipFeed(Client client, QWidget* parent = nullptr);

    std::optional<int64_t> current_tag_id;

    // What the pane last gave the selected look: an inbox card, or a feed row.
    // A feed row's card exists only while the row is in view (selected_widget()).
    struct SelectedCard {
        QPointer<ClipCard> inbox_card;
        int feed_row = -1;
        bool empty() const { return !inbox_card && feed_row < 0; }
    };
    SelectedCard selected_card;
    std::set<int64_t> pending_clip_ids;

    QLabel* inbox_header = nullptr;
    QFrame* inbox_frame = nullptr;
    QScrollArea* inbox_scroll = nullptr;
    QWidget* inbox_container = nullptr;
    QVBoxLayout* inbox_layout = nullptr;
    QLabel* clips_header = nullptr;
    QScrollArea* scroll = nullptr;
    ClipListView* container = nullptr;  // the feed's rows; cards only for those in view

    void load_clips(const std::optional<QString>& search = std::nullopt,
                    const std::optional<QString>& after = std::nullopt,
                    const std::optional<QString>& before = std::nullopt,
                    std::optional<int64_t> tag_id = std::nullopt);
    void load_inbox();
    // The feed, as last asked for, and the inbox again: after the event stream
    // was down, so that no clip made meanwhile stays missing.
    void reload();
    void set_tag(int64_t tag_id);
    void clear_tag();
    void search(const std::optional<QString>& text = std::nullopt);
    void set_highlighted(bool active);
    void set_inbox_highlighted(bool active);
    void set_feed_highlighted(bool active);

    // The inbox cards in order, and the first one with this clip id.
    std::vector<ClipCard*> inbox_cards() const;
    ClipCard* find_inbox_card(int64_t id) const;
    // The widget showing the selected card, or null (none, or a feed row out of view).
    ClipCard* selected_widget() const;

    // Capture triage.
    void add_pending_clip(const tessarin::Clip& clip);
    void update_clip_card(const tessarin::Clip& clip);
    void _scroll_inbox_to_bottom();
    void _highlight_pending_card(int64_t clip_id);
    void _activate_rename_on_inbox_widget(const QPointer<ClipCard>& card);
    void _move_clip_to_feed(qint64 clip_id);
    void _do_move_clip_to_feed(int64_t clip_id);
    void _select_card_in_feed(int64_t clip_id);

public slots:
    void on_feed_card_clicked(const tessarin::Clip& clip);

signals:
    void clip_selected(const tessarin::Clip& clip);

private:
    void unselect();
    void show_feed();

    Client client_;
    ClipQuery feed_query_;  // the feed's last query
};

}  // namespace tessarin::gui
