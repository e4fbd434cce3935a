#pragma once

// One clip as a small clickable card: tag line and age on top, the name below,
// with an in-place rename. Interface thread only; the rename blocks it for up
// to 3 s.

#include <cstdint>

#include <QDateTime>
#include <QFrame>
#include <QString>

#include "backend_link/client.h"
#include "backend_link/records.h"
#include "contract/result.h"
#include "gui/clip_meta.h"
#include "gui/elided_label.h"

class QContextMenuEvent;
class QLabel;
class QLineEdit;
class QMouseEvent;
class QTimer;
class QVBoxLayout;

namespace tessarin::gui {

// A card dragged onto a tag row carries its clip's id, in decimal, as this type.
inline constexpr const char* CLIP_ID_MIME_TYPE = "application/x-tessarin-clip-id";

class ClipCard : public QFrame {
    Q_OBJECT

public:
    // `age` is the clip's format_timestamp text, computed by the caller once.
    ClipCard(Clip clip, const QString& age, Client client, QWidget* parent = nullptr);
    // Builds the card, or fails when the clip's created_at cannot be read.
    static Result<ClipCard*> create(const Clip& clip, const Client& client, QWidget* parent = nullptr,
                                    const QDateTime& now_utc = QDateTime::currentDateTimeUtc());

    Clip clip;
    ElidedLabel* tag_label = nullptr;  // one line, cut with an ellipsis
    QLabel* time_label = nullptr;
    ElidedLabel* name_label = nullptr;  // wrapped from the top, long words cut
    QLineEdit* name_edit = nullptr;  // only while a rename is open

    bool is_selected() const { return selected_; }
    // The least height a rename leaves behind (0 before any rename).
    int raised_height() const { return raised_height_; }

    // Shows another clip as a freshly built card would (normal look, no editor,
    // no raised height); lets a list recycle the widget.
    void bind(const Clip& clip, const QString& age, const QString& name);

    // The two looks, each one frame rule set on the card; it reaches the labels too.
    static const QString& normal_look();
    static const QString& selected_look();

    // Shows `text` in place of the age for 2 s, in the success colour or, when
    // !ok, the error colour ("Copied ✓", "Copy failed").
    void show_result(const QString& text, bool ok);
    // The tag line again from `clip`, the look left as it is (a tag renamed).
    void refresh_tag_line();

public slots:
    void activate_rename();
    void save_name();
    void set_selected(bool active);
    void update_display();

signals:
    void clicked(const tessarin::Clip& clip);
    void rename_saved(qint64 id);
    // After `clicked`, for the second press of a double click.
    void double_clicked(const tessarin::Clip& clip);
    void context_menu_requested(const tessarin::Clip& clip, const QPoint& global_pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    // A press with the left button that moves far enough starts a drag of the clip's id.
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void show_tag_line();
    void close_editor();
    void end_result();

    Client client_;
    QVBoxLayout* layout_ = nullptr;
    bool selected_ = false;
    int raised_height_ = 0;
    QPoint press_pos_;
    QString age_;                   // what the time label shows outside a result
    QTimer* result_timer_ = nullptr;  // created with the first result
};

}  // namespace tessarin::gui
