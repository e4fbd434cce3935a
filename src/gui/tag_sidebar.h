#pragma once

// The left pane: "All Clips" and the service's tags, the add-tag form, and the
// filing of the newest captured clip under the active row's tag. Interface
// thread only; every service call runs in the background and its answer shows
// here once it lands.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "backend_link/client.h"
#include "contract/records.h"
#include "gui/background_mode.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QMenu;
class QPushButton;

namespace tessarin::gui {

class TagSidebar : public QWidget {
    Q_OBJECT

public:
    explicit TagSidebar(Client client, QWidget* parent = nullptr);

    // Parallel to the rows of tag_list; a row and its id are added and removed
    // together. Entry 0 is -1, the "All Clips" row, which means no tag.
    std::vector<int64_t> tag_ids;
    // The chosen row, distinct from the list's current (highlighted) row.
    int active_tag_row = 0;
    // The newest captured clip waiting for its tag; a newer capture replaces it.
    std::optional<tessarin::Clip> pending_clip;
    QString selected_color;
    // In display order, each with its colour.
    std::vector<std::pair<QPushButton*, QString>> swatch_buttons;

    QListWidget* tag_list = nullptr;
    QPushButton* add_btn = nullptr;
    QWidget* add_tag_form = nullptr;
    QLineEdit* tag_name_input = nullptr;
    QLabel* tag_error_label = nullptr;  // under the name field; hidden until a save fails

    // The tag the feed is filtered by (none: all clips), as the clicks left it.
    // Outside a triage its row is the highlighted and active one.
    std::optional<int64_t> filter_tag_id;

    QListWidget* tag_list_widget() const { return tag_list; }
    // A failed rename, recolour or delete from a row's menu, in the error colour
    // under the list; hidden by the next action that succeeds.
    QLabel* tag_notice = nullptr;

    // The listed tags in row order (row i + 1 shows tags()[i]).
    const std::vector<tessarin::Tag>& tags() const { return tags_; }
    // The row that shows the tag, or -1.
    int row_of_tag(int64_t tag_id) const;
    // The menu of the tag row under `pos` (the list viewport's coordinates):
    // "Rename", "Colour ▸" with the six swatches, "Delete". "All Clips" has none.
    void show_tag_menu(const QPoint& pos);
    QMenu* tag_menu() const;

public slots:
    void on_tag_clicked(QListWidgetItem* item);
    void set_highlighted(bool active);
    void filter_tags(const QString& text);
    void clear_filter();
    void show_add_tag();
    void hide_add_tag();
    void select_color(const QString& color);
    void save_tag();
    void set_pending_clip(const tessarin::Clip& clip);
    void preselect_last_tag();
    void confirm_tag();
    // Drops the pending clip unfiled: outline off, the feed's filter row highlighted.
    void end_triage();
    // Reads the tags again; the filter, the triage's choice and the rows' filter
    // text are kept. A failed read keeps the rows as they are.
    void reload_tags();

    // A tag made here or by another client gets its row at the end, once.
    void add_tag(const tessarin::Tag& tag);
    // The tag's row shows its new name and colour (renamed or recoloured here or
    // elsewhere). Unknown tags are left alone.
    void update_tag(const tessarin::Tag& tag);
    // The tag's row goes. When it was the filter, "All Clips" becomes the
    // filter's row; when it was the triage's choice, the capture is offered no tag.
    void remove_tag(int64_t tag_id);

    // The row menu's actions; each reports a failure in tag_notice.
    void ask_to_rename_tag(int64_t tag_id);
    void recolor_tag(int64_t tag_id, const QString& color);
    void ask_to_delete_tag(int64_t tag_id);
    void delete_tag(int64_t tag_id);

signals:
    void tag_selected(int tag_id);
    void tag_deselected();
    void tag_confirmed(int tag_id);
    // Renamed or recoloured here, as the service stored it.
    void tag_changed(const tessarin::Tag& tag);
    // Deleted here; the service has removed it.
    void tag_removed(qint64 tag_id);
    // A clip card dropped on a tag row.
    void clip_dropped(qint64 clip_id, qint64 tag_id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void append_tag_row(const tessarin::Tag& tag);
    void show_tag_row(int row, const tessarin::Tag& tag);
    void show_notice(const QString& text);
    // The drop handling of the list's viewport; true when the event was taken.
    bool handle_drag(QEvent* event);
    void mark_drop_row(int row);
    int row_of(std::optional<int64_t> tag_id) const;
    // Makes the filter's row current and active (row 0 when its tag is gone).
    void show_filter_row();
    void show_tag_error(const QString& text);
    void land_tags(const PartialList<tessarin::Tag>& tags);
    void land_new_tag(Result<tessarin::Tag> tag);
    void remember_last_tag(int64_t tag_id);
    // Stores the tag; once stored its row, the cards and the panel follow, then `done` runs.
    void update_tag_later(int64_t tag_id, TagPayload payload, std::function<void(const Result<tessarin::Tag>&)> done);

    Client client_;
    QString filter_text_;       // the rows' filter of the tag search
    bool file_on_save_ = false;  // the form was opened to file the pending clip
    std::vector<tessarin::Tag> tags_;
    QPointer<QMenu> tag_menu_;
    int drop_row_ = -1;  // the row a dragged card is over
    Generation tags_read_;      // one per reload_tags
    Generation last_tag_read_;  // one per preselect_last_tag
    bool saving_tag_ = false;   // a new tag is on its way
    bool filing_ = false;       // the pending clip's filing is on its way
};

}  // namespace tessarin::gui
