#pragma once

// The middle pane: the inbox of untagged clips above the feed of tagged ones,
// with the steps of the capture triage that move a clip from one to the other.
// Both lists are virtualised (ClipListView) and filled page by page: the feed
// from its newest clip down, the inbox from its newest clip up, as a chat. Each
// page is read and decoded on a pool thread; a page of a load that has been
// overtaken is dropped. Live events change the one row they concern.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "backend_link/client.h"
#include "contract/records.h"
#include "gui/background_mode.h"
#include "gui/busy_indicator.h"
#include "gui/clip_card.h"
#include "gui/clip_meta.h"
#include "gui/feed_filter.h"

class QFrame;
class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tessarin::gui {

class ClipListView;

class ClipFeed : public QWidget {
    Q_OBJECT

public:
    static constexpr int INBOX_HEIGHT = 130;
    static constexpr int INBOX_RENAME_HEIGHT = 180;

    explicit ClipFeed(Client client, QWidget* parent = nullptr);

    // What the feed lists: its tag, search text and date range. Every reload of
    // the pane keeps it until a load sets another; live clips are admitted by it.
    const FeedFilter& filter() const { return filter_; }
    // Loads the feed's first page with `filter`.
    void set_filter(FeedFilter filter);

    // What the pane last gave the selected look: an inbox row, or a feed row.
    // A row's card exists only while the row is in view (selected_widget()).
    struct SelectedCard {
        int inbox_row = -1;
        int feed_row = -1;
        bool empty() const { return inbox_row < 0 && feed_row < 0; }
    };
    SelectedCard selected_card;
    std::set<int64_t> pending_clip_ids;

    QLabel* inbox_header = nullptr;
    QFrame* inbox_frame = nullptr;
    QScrollArea* inbox_scroll = nullptr;
    ClipListView* inbox_container = nullptr;  // the inbox's rows, oldest at the top
    QLabel* clips_header = nullptr;
    BusyIndicator* busy = nullptr;  // "Loading…" beside the header, after 200 ms
    QScrollArea* scroll = nullptr;
    ClipListView* container = nullptr;  // the feed's rows; cards only for those in view

    // set_filter with these parts (a tag of -1, the "All Clips" row, is none).
    void load_clips(const std::optional<QString>& search = std::nullopt,
                    const std::optional<QString>& after = std::nullopt,
                    const std::optional<QString>& before = std::nullopt,
                    std::optional<int64_t> tag_id = std::nullopt);
    void load_inbox();
    // Loads the feed again with the filter in force.
    void reload();
    // These change one part of the filter and keep the others.
    void set_tag(int64_t tag_id);
    void clear_tag();
    void search(const std::optional<QString>& text = std::nullopt);
    void set_date_range(const std::optional<QString>& after, const std::optional<QString>& before);
    void set_highlighted(bool active);
    void set_inbox_highlighted(bool active);
    void set_feed_highlighted(bool active);

    // The inbox cards in view, in order, and the one of the first row with this
    // clip id (null while that row is out of view).
    std::vector<ClipCard*> inbox_cards() const;
    ClipCard* find_inbox_card(int64_t id) const;

    // How many rows a page asks for, and how much of each clip's content a row
    // keeps (a card shows its title, tags and age; the content is read whole
    // only where it is shown or copied).
    static constexpr int PAGE_SIZE = 200;
    static constexpr size_t PREVIEW_BYTES = 256;
    // Whether a list has more rows to fetch, and whether a page of it is on its way.
    bool feed_has_more() const { return feed_.next.has_value(); }
    bool inbox_has_more() const { return inbox_.next.has_value(); }
    bool loading() const { return feed_.fetching || inbox_.fetching; }
    // The widget showing the selected card, or null (none, or a feed row out of view).
    ClipCard* selected_widget() const;

    // The inbox card whose rename editor is open, or null.
    ClipCard* renaming_card() const;

    // The clip that Ctrl+C and Delete act on: the card last clicked in either
    // list while it is still listed, otherwise the selected card's.
    std::optional<tessarin::Clip> current_clip() const;

    // The tags "Move to tag" offers, in the sidebar's order; unset: read from the service.
    std::function<std::vector<tessarin::Tag>()> tag_source;

    // Copying, deleting and moving one clip; each shows its result on the
    // clip's card ("Copied ✓" for 2 s, or the failure) and prints failures.
    void copy_clip(int64_t clip_id);
    // Asks first, naming the clip's title; deletes once confirmed.
    void ask_to_delete_clip(const tessarin::Clip& clip);
    void delete_clip(int64_t clip_id);
    // The clip's first tag becomes `tag_id`, its other tags stay.
    void move_clip(int64_t clip_id, int64_t tag_id);
    // Stores a name typed in a card's editor; the card hears the answer.
    void rename_clip(int64_t clip_id, const QString& title);
    // "Copy", "Move to tag ▸" and "Delete" for the card's clip, at `global_pos`.
    void show_card_menu(const tessarin::Clip& clip, const QPoint& global_pos);
    QMenu* card_menu() const;  // the open card menu, or null

    // The clip is gone: its rows and card leave both lists without a reload.
    void remove_clip(int64_t clip_id);
    // Cards of clips that carry the tag show its new name and colour.
    void apply_tag_update(const tessarin::Tag& tag);
    // The tag leaves every record; a feed row left without tags leaves the feed,
    // and the inbox is read again to list it.
    void apply_tag_deletion(int64_t tag_id);

    // Capture triage.
    void add_pending_clip(const tessarin::Clip& clip);
    // The triage is given up: no clip is pending any more, the highlighted card
    // and the inbox outline return to normal.
    void end_triage();
    void update_clip_card(const tessarin::Clip& clip);
    void _scroll_inbox_to_bottom();
    void _highlight_pending_card(int64_t clip_id);
    void _activate_rename_on_inbox_widget(int64_t clip_id);
    void _move_clip_to_feed(qint64 clip_id);
    void _do_move_clip_to_feed(int64_t clip_id);
    void _select_card_in_feed(int64_t clip_id);

public slots:
    void on_feed_card_clicked(const tessarin::Clip& clip);

signals:
    void clip_selected(const tessarin::Clip& clip);
    // Deleted here (after the confirmation) and answered by the service.
    void clip_deleted(qint64 id);
    // Moved to another tag here; the service's record.
    void clip_moved(const tessarin::Clip& clip);
    // A named clip has moved to the feed; no rename is open any more unless
    // another card has one.
    void rename_finished();
    // A page of the inbox (true) or the feed (false) has landed.
    void list_loaded(bool inbox);

public:
    // One page of a list as it lands.
    struct Page;

private:
    // One list's loading state: its query, where its next page starts, and
    // the number of its latest load.
    struct ListState {
        Generation generation;
        ClipQuery query;
        std::optional<std::string> next;
        bool fetching = false;
    };
    // A first page for the list, replacing its rows when it lands.
    void start_load(bool inbox);
    // The next page, when there is one and none is on its way.
    void fetch_more(bool inbox);
    void land_page(bool inbox, bool first, Page page);
    // Whether the clip may belong in the feed as it is filtered now (a search
    // or a date range is the service's to judge: insert_feed_row asks it).
    bool feed_admits(const tessarin::Clip& clip) const;
    // Places a row for the clip at its place in the list by creation time.
    void insert_feed_row(const tessarin::Clip& clip);
    int insert_inbox_row(const tessarin::Clip& clip);
    void remove_inbox_row(int row);
    void unselect();
    void on_inbox_card_clicked(const tessarin::Clip& clip);
    // The cards that show this clip now (an inbox card, a feed row in view).
    std::vector<ClipCard*> cards_of(int64_t clip_id) const;
    void show_result(int64_t clip_id, const QString& text, bool ok);
    // The listed clip's content type (unset when it is listed nowhere).
    std::optional<std::string> type_of(int64_t clip_id) const;
    // Takes feed rows out, keeping selected_card on its row.
    void remove_feed_row(int row);
    void remove_feed_rows(int64_t clip_id);
    // Applies `change` to the record of every card and row of the clips it
    // answers true for, and refreshes their tag lines.
    void change_records(const std::function<bool(tessarin::Clip&)>& change);
    // A move's answer: the clip's rows follow it, or its cards show the failure.
    void land_move(int64_t clip_id, const WriteResult& moved);
    void fill_move_menu(QMenu* move, int64_t clip_id, int64_t first_tag, const std::vector<tessarin::Tag>& tags);

    // One step of the capture triage: a delay, then an action on its clip.
    struct TriageStep {
        TriageStep() = default;
        TriageStep(QObject* owner, int delay_ms);
        void start(int64_t clip_id);
        // Stops the step when it is waiting for this clip.
        void cancel_for(int64_t clip_id);
        QTimer* timer = nullptr;
        int64_t clip_id = 0;
    };
    void setup_triage_steps();
    void cancel_steps_of(int64_t clip_id);
    // A named or filed clip leaves the inbox for its place in the feed.
    void move_rows_to_feed(int64_t clip_id);

    Client client_;
    FeedFilter filter_;
    TriageStep scroll_step_, highlight_step_, rename_step_, move_step_, select_step_;
    ListState feed_;
    ListState inbox_;
    int64_t newest_capture_ = 0;
    std::set<int64_t> moving_ids_;
    bool landing_ = false;  // a page is being placed  // named, waiting for their move to the feed  // only this capture's card takes the selected look
    std::optional<int64_t> last_clicked_;
    QPointer<QMenu> card_menu_;
};

}  // namespace tessarin::gui
