/*
 * Draws one clip as a card and turns clicks, drags and renames into signals and a stored title.
 * The constructor builds the labels once; bind then puts another clip in them and clears what the
 * last one left: result, editor, raised height and selection. name_edit doubles as the rename
 * state: activate_rename sets it, close_editor clears it, and dragging and saving check it. The
 * time label serves both the age and short results, so age_ keeps the text to go back to.
 */
#include "gui/clip_card.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/console.h"
#include "gui/elided_label.h"
#include "gui/utils.h"

namespace tessarin::gui {

namespace {

const QString& untagged_look() {
    static const QString look = QStringLiteral("color: #8b949e; font-size: 10px; font-weight: bold;");
    return look;
}

// One sheet per tag colour; a handful exist, each is built once.
const QString& tag_look(const QString& color) {
    static QHash<QString, QString> looks;
    auto it = looks.find(color);
    if (it == looks.end())
        it = looks.insert(color, QStringLiteral("color: %1; font-size: 10px; font-weight: bold;").arg(color));
    // The reference points into the hash, and a later insert may move its entries: use it at once,
    // do not keep it.
    return *it;
}

const QString& time_look() {
    static const QString look = QStringLiteral("color: #8b949e; font-size: 10px;");
    return look;
}

const QString& result_look(bool ok) {
    static const QString success = QStringLiteral("color: #3fb950; font-size: 10px;");
    static const QString failure = QStringLiteral("color: #f85149; font-size: 10px;");
    return ok ? success : failure;
}

const QString& name_look() {
    static const QString look = QStringLiteral("color: #e6edf3; font-size: 12px;");
    return look;
}

const QString& editor_look() {
    static const QString look = QStringLiteral(
        "QLineEdit { background-color: #21262d; color: #e6edf3; border: 1px solid #4f8ef7;"
        " border-radius: 4px; padding: 2px 6px; font-size: 12px; }");
    return look;
}

void set_look(QWidget* w, const QString& look) {
    // Setting a sheet makes Qt style the widget again, so an equal one is skipped.
    if (w->styleSheet() != look) w->setStyleSheet(look);
}

constexpr int RENAME_MIN_HEIGHT = 80;
constexpr int RESULT_SHOWN_MS = 2000;
constexpr int DRAG_PICTURE_WIDTH = 220;
constexpr int NAME_MAX_HEIGHT = 40;

}  // namespace

const QString& ClipCard::normal_look() {
    static const QString look = QStringLiteral(
        "QFrame { background-color: #161b22; border: 1px solid #21262d; border-radius: 6px; }"
        " QFrame:hover { border-color: #4f8ef7; }");
    return look;
}

const QString& ClipCard::selected_look() {
    static const QString look = QStringLiteral(
        "QFrame { background-color: #161b22; border: 2px solid #4f8ef7; border-radius: 6px; }");
    return look;
}

ClipCard::ClipCard(Clip c, const QString& age, Client client, QWidget* parent)
    : QFrame(parent), clip(std::move(c)), client_(std::move(client)), age_(age) {
    // The argument c has been moved from by now; the body reads the member clip.
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(10, 8, 10, 8);
    layout_->setSpacing(4);

    // The top row keeps its height when a rename makes the card taller.
    auto* top = new QHBoxLayout;
    tag_label = new ElidedLabel(this);
    tag_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    time_label = new QLabel(age, this);
    // Keeps Qt from reading markup into the text, which may also come from show_result.
    time_label->setTextFormat(Qt::PlainText);
    time_label->setStyleSheet(time_look());
    time_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    top->addWidget(tag_label);
    top->addStretch();
    top->addWidget(time_label);
    layout_->addLayout(top);

    // A long name shows from its first line and is cut at the bottom.
    name_label = new ElidedLabel(this);
    name_label->setWordWrap(true);
    name_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    name_label->setMaximumHeight(NAME_MAX_HEIGHT);
    name_label->setStyleSheet(name_look());
    name_label->setText(QString::fromStdString(clip.title));
    layout_->addWidget(name_label);
    // Height the card has beyond its content (a rename's 80 px) stays empty at the bottom.
    layout_->addStretch();

    show_tag_line();
    setStyleSheet(normal_look());
    setCursor(Qt::PointingHandCursor);
}

Result<ClipCard*> ClipCard::create(const Clip& clip, const Client& client, QWidget* parent,
                                   const QDateTime& now_utc) {
    // The age is read before anything is allocated, so a failure leaves no half-built widget
    // behind.
    auto age = try_format_timestamp(clip.created_at, now_utc);
    if (!age) return Result<ClipCard*>::failure(age.error());
    return new ClipCard(clip, *age, client, parent);
}

void ClipCard::bind(const Clip& c, const QString& age, const QString& name) {
    clip = c;
    age_ = age;
    // A result still showing belongs to the previous clip. With its timer stopped, end_result will
    // not run, so the colour is put back here.
    if (result_timer_) result_timer_->stop();
    time_label->setStyleSheet(time_look());
    close_editor();
    raised_height_ = 0;
    setMinimumHeight(0);
    time_label->setText(age);
    name_label->setText(name);
    name_label->show();
    show_tag_line();
    set_selected(false);
}

void ClipCard::show_tag_line() {
    if (clip.tags.empty()) {
        tag_label->setText(QStringLiteral("● Untagged"));
        set_look(tag_label, untagged_look());
        return;
    }
    // Only the first tag is shown, whatever number the clip carries.
    const Tag& tag = clip.tags.front();
    QString line = QStringLiteral("● ") + QString::fromStdString(tag.name);
    // A right-to-left name would turn the line around and put the bullet at the
    // right; a leading left-to-right mark keeps it where the sidebar has it.
    if (line.isRightToLeft()) line.prepend(QChar(0x200E));
    tag_label->setText(line);
    const QString color = tag.color.empty() ? QString::fromLatin1(DEFAULT_TAG_COLOR)
                                            : QString::fromStdString(tag.color);
    set_look(tag_label, tag_look(color));
}

void ClipCard::mousePressEvent(QMouseEvent* event) {
    // Presses inside the open editor are taken by the editor and never get here.
    event->accept();
    // The point from which mouseMoveEvent measures how far the pointer has gone.
    press_pos_ = event->position().toPoint();
    emit clicked(clip);
}

// A full double click with the left button thus emits clicked, clicked, double_clicked, in that
// order.
void ClipCard::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click comes here instead of to mousePressEvent.
    mousePressEvent(event);
    if (event->button() == Qt::LeftButton) emit double_clicked(clip);
}

void ClipCard::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || name_edit) return;
    // Horizontal and vertical distance are added: with a start distance of 10, a move of 6 right
    // and 5 down counts as 11 and starts the drag.
    if ((event->position().toPoint() - press_pos_).manhattanLength() < QApplication::startDragDistance()) return;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(CLIP_ID_MIME_TYPE), QByteArray::number(static_cast<qlonglong>(clip.id)));
    data->setText(QString::fromStdString(clip.title));
    // The drag takes ownership of the data and Qt deletes the drag itself, so neither is freed
    // here.
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const QPixmap picture = grab();
    // Wide cards shrink to the limit and narrow ones are not enlarged: 400 px becomes 220, 200
    // stays 200.
    drag->setPixmap(picture.width() > DRAG_PICTURE_WIDTH
                        ? picture.scaledToWidth(DRAG_PICTURE_WIDTH, Qt::SmoothTransformation)
                        : picture);
    drag->exec(Qt::MoveAction);
}

void ClipCard::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    emit context_menu_requested(clip, event->globalPos());
}

void ClipCard::show_result(const QString& text, bool ok) {
    if (!result_timer_) {
        result_timer_ = new QTimer(this);
        result_timer_->setSingleShot(true);
        result_timer_->setInterval(RESULT_SHOWN_MS);
        connect(result_timer_, &QTimer::timeout, this, &ClipCard::end_result);
    }
    time_label->setText(text);
    time_label->setStyleSheet(result_look(ok));
    // Starting a running timer restarts it: a second result 1.5 s after the first stays until 3.5
    // s.
    result_timer_->start();
}

void ClipCard::end_result() {
    time_label->setText(age_);
    time_label->setStyleSheet(time_look());
}

void ClipCard::refresh_tag_line() { show_tag_line(); }

void ClipCard::activate_rename() {
    // A second call must not replace an open editor, or the text typed so far would be lost.
    if (name_edit) return;
    name_label->hide();
    name_edit = new QLineEdit(QString::fromStdString(clip.title), this);
    name_edit->setStyleSheet(editor_look());
    // returnPressed covers the keypad's Enter as well.
    connect(name_edit, &QLineEdit::returnPressed, this, &ClipCard::save_name);
    // The top row is item 0 and the name item 1, so the editor becomes item 2, above the stretch,
    // where the hidden name was.
    layout_->insertWidget(layout_->indexOf(name_label) + 1, name_edit);
    name_edit->show();
    name_edit->setFocus();
    name_edit->selectAll();
    // Closing the editor leaves this height and the minimum in place; bind resets both.
    raised_height_ = RENAME_MIN_HEIGHT;
    setMinimumHeight(RENAME_MIN_HEIGHT);
    layout_->activate();
    updateGeometry();
}

// The title is stored first, and the card changes only once that succeeded. After a failure the
// editor stays open with the typed text, and clip keeps its old title.
void ClipCard::save_name() {
    if (!name_edit) return;
    QString name = name_edit->text().trimmed();
    // A name of spaces alone trims to nothing; the present title is then saved again and the
    // rename ends normally.
    if (name.isEmpty()) name = QString::fromStdString(clip.title);
    const std::string title = name.toStdString();
    // Read-modify-write: a note or tag stored since this card's copy was taken stays.
    const WriteResult result =
        client_.modify_clip(clip.id, [&title](ClipPayload& p) { p.title = title; });
    if (!result.ok()) {
        print_line("Error saving name: " + result.error);
        return;
    }
    clip.title = title;
    name_label->setText(name);
    close_editor();
    // Emitted last, so receivers find the editor closed and the new title in clip.
    emit rename_saved(clip.id);
}

void ClipCard::close_editor() {
    if (!name_edit) return;
    layout_->removeWidget(name_edit);
    name_edit->hide();
    // save_name runs inside the editor's own returnPressed signal; deleting the editor at once
    // would destroy the sender while it is still emitting.
    name_edit->deleteLater();
    name_edit = nullptr;
    name_label->show();
}

void ClipCard::set_selected(bool active) {
    selected_ = active;
    const QString& look = active ? selected_look() : normal_look();
    if (styleSheet() == look) return;
    // The rule names QFrame, from which QLabel derives, so the labels' borders also go from 1 px
    // to 2 px when selected.
    setStyleSheet(look);
    // The labels' frame widths follow the look, but their layout keeps the old
    // size hints cached until told.
    for (QLabel* label : std::initializer_list<QLabel*>{tag_label, time_label, name_label}) label->updateGeometry();
}

// Unlike refresh_tag_line this also drops the selection; the name and the age stay as they are.
void ClipCard::update_display() {
    show_tag_line();
    set_selected(false);
}

}  // namespace tessarin::gui
