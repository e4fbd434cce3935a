#pragma once

// One clip as a small clickable card: tag line and age on top, the name below,
// with an in-place rename. The card writes nothing itself: a name typed in its
// editor goes out as rename_submitted, and its owner answers with
// rename_answered once the service has. Interface thread only.

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QFrame>
#include <QString>

#include "contract/records.h"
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
    ClipCard(Clip clip, const QString& age, QWidget* parent = nullptr);
    // Builds the card, or fails when the clip's created_at cannot be read.
    static Result<ClipCard*> create(const Clip& clip, QWidget* parent = nullptr,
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

    // Whether a name was submitted and its answer has not come yet.
    bool rename_in_flight() const { return submitted_.has_value(); }
    // The service's answer to rename_submitted: stored, the editor closes and
    // rename_saved follows; failed, the failure is printed and the editor stays
    // open with the typed name for another try.
    void rename_answered(const Status& stored);

public slots:
    void activate_rename();
    // Enter in the editor: the trimmed name (the title when blank) is
    // submitted; the editor takes no other until the answer.
    void save_name();
    void set_selected(bool active);
    void update_display();

signals:
    void clicked(const tessarin::Clip& clip);
    // A name typed and confirmed, for the owner to store (read-modify-write of the title).
    void rename_submitted(qint64 id, const QString& title);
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

    std::optional<QString> submitted_;  // the name on its way to the service
    QVBoxLayout* layout_ = nullptr;
    bool selected_ = false;
    int raised_height_ = 0;
    QPoint press_pos_;
    QString age_;                   // what the time label shows outside a result
    QTimer* result_timer_ = nullptr;  // created with the first result
};

}  // namespace tessarin::gui
