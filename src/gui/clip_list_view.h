#pragma once

// The feed's content widget. It holds every clip of one backend answer as a row,
// in order, but keeps ClipCard widgets only for the rows in view plus a few on
// each side, re-binding them to other rows as the view scrolls. Row heights are
// measured on the bound card when a row first comes near the view (and again
// after its width, look or record changed); rows never measured count with the
// height of a one-line card. A card whose rename editor is open stays bound
// while it is out of view, so that the name being typed is kept. Interface
// thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "contract/records.h"
#include "gui/clip_meta.h"

class QLabel;
class QScrollArea;

namespace tessarin::gui {

class ClipCard;

class ClipListView : public QWidget {
    Q_OBJECT

public:
    static constexpr int MARGIN = 8;
    static constexpr int SPACING = 6;
    static constexpr int OVERSCAN_ROWS = 3;
    // How close to either end, in rows past the bound ones, counts as near it.
    static constexpr int NEAR_ROWS = 20;

    struct Row {
        Clip clip;
        QString age;  // format_timestamp of created_at, taken when the list was loaded
        bool selected_look = false;
        // The name on the card when it differs from clip.title: a refresh keeps
        // the name a card was built with.
        std::optional<std::string> shown_title;
    };

    // `margin` around the rows and `spacing` between them: the feed's by default.
    explicit ClipListView(int margin = MARGIN, int spacing = SPACING, QWidget* parent = nullptr);

    // Makes this the scroll area's content widget; its scroll bar then drives
    // which rows have cards.
    void attach(QScrollArea* scroll);

    // Replaces every row. The old cards and error label are deleted once control
    // returns to the event loop. A non-empty `error` shows the error label after
    // the rows; no rows and no error show the empty text, if one is set.
    void reset(std::vector<Row> rows, const QString& error = {});

    // More rows of the same list: after the last one, or before the first one
    // (the first row in view then stays where it is on screen).
    void append_rows(std::vector<Row> rows);
    void prepend_rows(std::vector<Row> rows);
    // One row at `index` (0..row_count()); the first row in view stays still.
    void insert_row(int index, Row row);
    // The error label after the rows (a page that could not be read), or none.
    void set_error(const QString& error);

    int row_count() const { return static_cast<int>(rows_.size()); }
    const Clip& clip_at(int row) const { return rows_[row].clip; }
    // The first row showing this clip id, or -1.
    int find_row(int64_t id) const;

    bool row_selected(int row) const { return rows_[row].selected_look; }
    void set_row_selected(int row, bool active);
    // The row takes the record and shows it like a card's update_display: tag
    // line again and the normal look; the name and age stay as they were.
    void update_row(int row, const Clip& clip);
    // The row takes the record and shows its tag line again; the look, name and
    // age stay (one of its tags was renamed or recoloured).
    void replace_row_clip(int row, const Clip& clip);
    // Takes the row out; the rows below move up, the first row in view stays
    // still. The list's hint shows when no row is left.
    void remove_row(int row);

    // The card bound to the row, or null while the row is out of view.
    ClipCard* card_for_row(int row) const;
    int row_of_card(const ClipCard* card) const;
    // The bound cards in row order.
    std::vector<ClipCard*> bound_cards() const;
    QLabel* error_label() const { return note_is_error_ ? note_label_ : nullptr; }
    // The muted one-line text shown while the list holds no row and no error.
    void set_empty_text(const QString& text, const QString& object_name = {}) {
        empty_text_ = text;
        empty_name_ = object_name;
    }
    QLabel* hint_label() const { return note_is_error_ ? nullptr : note_label_; }

    // The row's place in this widget (exact once the row has been in view).
    QRect row_rect(int row) const;
    // Scrolls so that the row and `margin` pixels around it are in view, as
    // QScrollArea::ensureWidgetVisible would for the row's card.
    void ensure_row_visible(int row, int margin = 50);

    // Binds, measures and places cards for the current scroll position.
    void relayout();

signals:
    void card_clicked(const tessarin::Clip& clip);
    void card_double_clicked(const tessarin::Clip& clip);
    void card_menu_requested(const tessarin::Clip& clip, const QPoint& global_pos);
    void card_rename_submitted(qint64 clip_id, const QString& title);
    // The view came within a few rows of the last row, or of the first; sent
    // after each layout that finds it so, for the owner to fetch more.
    void near_end();
    void near_start();

protected:
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int content_width() const;
    int content_height() const;
    int scroll_value() const;
    int viewport_height() const;
    void remeasure_all(int width);
    void recompute_tops(int from);
    void update_extent();
    bool layout_pass();
    ClipCard* take_card();
    int measure(ClipCard* card, int width) const;
    int one_line_height(int width);
    // The error label after the rows, or the hint of a list without rows.
    void show_note(const QString& error);
    void drop_note();
    // Inserts rows at `index`, keeping the first row in view still.
    void insert_rows(int index, std::vector<Row> rows);

    int margin_;
    int spacing_;
    QPointer<QScrollArea> scroll_;
    const QObject* viewport_ = nullptr;  // compared, never read
    std::vector<Row> rows_;
    std::vector<int> heights_;       // measured or estimated, per row
    std::vector<char> measured_;     // whether heights_[i] was measured at measured_width_
    std::vector<int> tops_;          // tops_[i] = y of row i; tops_[n] = past the last row and its spacing
    int measured_width_ = -1;
    int estimate_ = 0;
    int estimate_width_ = -1;
    std::map<int, ClipCard*> bound_;  // row -> card
    std::vector<ClipCard*> pool_;     // hidden cards ready for re-binding
    ClipCard* probe_ = nullptr;       // never shown; measures the one-line estimate
    QLabel* note_label_ = nullptr;  // the error label, or the hint of an empty list
    bool note_is_error_ = false;
    QString empty_text_;
    QString empty_name_;
    int extent_ = -1;
    bool in_layout_ = false;
    bool layout_again_ = false;
    bool near_end_ = false;
    bool near_start_ = false;
};

}  // namespace tessarin::gui
