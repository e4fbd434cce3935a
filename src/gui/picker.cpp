/*
 * Runs the recall picker from opening to paste. open() notes the active window and starts a query;
 * each change of the search text starts another, and the newest answer fills the list. The search
 * field keeps the keyboard, and eventFilter() turns its keys into moves or a choice. A choice
 * copies the clip first, then hides the picker, and only then sends the paste chord from a
 * background thread. clips_ and the list rows share one index, so they have to change together.
 */
#include "gui/picker.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

#include "desktop/console.h"
#include "gui/background.h"
#include "gui/clipboard.h"
#include "gui/focus_return.h"
#include "gui/palette.h"
#include "gui/utils.h"
#include "inject/paste.h"

namespace tessarin::gui {

namespace {

// Qt style sheets write the :: of a namespaced class as --, hence the first selector.
constexpr const char* SHEET = R"(
tessarin--gui--Picker { background: @surface; border: 1px solid @line; }
QLineEdit { background: @canvas; color: @text; border: 1px solid @line; border-radius: 4px; padding: 6px; font-size: 14px; }
QLineEdit:focus { border-color: @accent; }
QListWidget { background: @surface; border: none; outline: none; }
QListWidget::item { border-bottom: 1px solid @line; }
QListWidget::item:selected { background: @accent_fill; }
QLabel#title { color: @text; font-weight: bold; }
QLabel#line, QLabel#age { color: @muted; }
)";

// After the target is active again, a moment for it to take the keyboard
// focus itself before the chord arrives.
constexpr auto FOCUS_SETTLE = std::chrono::milliseconds(40);

// Text without a line break is taken whole; runs of white space shrink to one space.
QString first_line(const Clip& c) {
    const std::string& text = c.content.str();
    const size_t end = text.find('\n');
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(end == std::string::npos ? text.size() : end))
        .simplified();
}

// The row is made without a parent; the list takes ownership in setItemWidget(). Plain text format
// keeps markup in a title or tag name from being rendered.
QWidget* row_widget(const Clip& c, int index) {
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(1);
    auto* top = new QHBoxLayout;
    auto* title = new QLabel(QString::fromStdString(c.title).simplified());
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    top->addWidget(title, 1);
    for (const Tag& t : c.tags) {
        auto* pill = new QLabel(QString::fromStdString(t.name));
        pill->setObjectName(QStringLiteral("pill"));
        pill->setTextFormat(Qt::PlainText);
        pill->setStyleSheet(QStringLiteral("border-radius: 6px; padding: 0 6px; color: %1; background: %2;")
                                .arg(QLatin1String(palette::on_accent), QString::fromStdString(t.color)));
        top->addWidget(pill);
    }
    auto age = try_format_timestamp(c.created_at);
    auto* when = new QLabel(age ? *age : QString());
    when->setObjectName(QStringLiteral("age"));
    top->addWidget(when);
    // Matches the digits eventFilter() accepts: index 0 shows Ctrl+1, index 8 shows Ctrl+9, and
    // later rows have no key.
    if (index < 9) {
        auto* key = new QLabel(QStringLiteral("Ctrl+%1").arg(index + 1));
        key->setObjectName(QStringLiteral("age"));
        top->addWidget(key);
    }
    layout->addLayout(top);
    auto* line = new QLabel(first_line(c));
    line->setObjectName(QStringLiteral("line"));
    line->setTextFormat(Qt::PlainText);
    layout->addWidget(line);
    return row;
}

class SessionInjector : public inject::Injector {
public:
    std::string_view kind() const override { return "session"; }
    inject::PasteResult paste(inject::Chord chord) override {
        // Pastes run on background threads and two may overlap; call_once makes the second wait
        // until the injector exists.
        std::call_once(made_, [this] { injector_ = inject::make_injector(TESSARIN_APP_ID); });
        return injector_->paste(chord);
    }

private:
    std::once_flag made_;
    std::unique_ptr<inject::Injector> injector_;
};

}  // namespace

std::shared_ptr<inject::Injector> session_injector() { return std::make_shared<SessionInjector>(); }

Picker::Picker(Client client, std::shared_ptr<inject::Injector> injector, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      client_(std::move(client)),
      injector_(std::move(injector)) {
    setObjectName(QStringLiteral("picker"));
    setWindowTitle(QStringLiteral("Tessarin: pick a clip"));
    // Without this a QWidget subclass does not paint the background and border its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(palette::themed(SHEET));
    resize(WIDTH, HEIGHT);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Type to filter, #tag for a tag"));
    // The picker sees the field's keys before the field does, so it can move the selection while
    // the user types.
    search_->installEventFilter(this);
    layout->addWidget(search_);
    rows_ = new QListWidget(this);
    // A click on a row must not take the keyboard away from the search field.
    rows_->setFocusPolicy(Qt::NoFocus);
    rows_->setUniformItemSizes(true);
    layout->addWidget(rows_, 1);
    connect(search_, &QLineEdit::textChanged, this, &Picker::query);
    connect(rows_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(rows_->row(item), true); });
}

QString Picker::copied_notice(const QString& title) {
    return QStringLiteral("Copied: %1 — press Ctrl+V to paste").arg(title);
}

std::vector<int64_t> Picker::shown_ids() const {
    std::vector<int64_t> ids;
    for (const Clip& c : clips_) ids.push_back(c.id);
    return ids;
}

void Picker::open(const activation::Activation& activation) {
    if (isVisible()) {
        move_by(1);
        return;
    }
    // Read before the picker takes the focus: the window a paste goes back to.
    target_.reset();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) target_ = active_x11_window();
    // Clearing would emit textChanged and start a query of its own; an already empty field would
    // emit nothing. Blocking the signal and calling query() below gives exactly one either way.
    search_->blockSignals(true);
    search_->clear();
    search_->blockSignals(false);
    query();
    place_at_pointer();
    activation::bring_forward(this, activation);
    search_->setFocus();
}

void Picker::place_at_pointer() {
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // QRect::right() is left + width - 1, hence the + 1. On a screen from 0 to 1919 with a picker
    // 640 wide, x is at most 1280, so a pointer at 1800 gives 1280. The inner max keeps the upper
    // bound from falling below the lower one, which std::clamp requires, when the picker is wider
    // than the screen.
    const int x = std::clamp(pointer.x(), room.left(), std::max(room.left(), room.right() + 1 - width()));
    const int y = std::clamp(pointer.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height()));
    move(x, y);
}

void Picker::query() {
    // Taken when the query starts and compared when its answer comes, so a slow answer to an
    // earlier text cannot replace the rows of a later one.
    const uint64_t number = queries_.next();
    PickQuery q;
    q.text = search_->text().toStdString();
    q.content_limit = ROW_CONTENT_BYTES;
    // The background part works on copies of the client and the query and touches no widget; the
    // answer is handled in the second function.
    run_in_background(
        this, [client = client_, q] { return client.pick(q); },
        [this, number](Result<std::vector<Clip>> answer) {
            if (!queries_.is_current(number)) return;
            if (!answer) {
                // A failed query leaves the rows of the previous answer in place.
                print_line("Picker load error: " + answer.error());
                return;
            }
            show_rows(std::move(*answer));
        });
}

void Picker::show_rows(std::vector<Clip> clips) {
    clips_ = std::move(clips);
    rows_->clear();
    for (size_t i = 0; i < clips_.size(); ++i) {
        auto* item = new QListWidgetItem(rows_);
        item->setData(Qt::UserRole, QVariant::fromValue<qint64>(clips_[i].id));
        QWidget* row = row_widget(clips_[i], static_cast<int>(i));
        // The item has no text of its own to size it, so its height has to come from the row
        // widget.
        item->setSizeHint(row->sizeHint());
        rows_->setItemWidget(item, row);
    }
    // The top row is selected at once, so Enter works without a move first.
    if (!clips_.empty()) rows_->setCurrentRow(0);
    emit rows_shown();
}

void Picker::move_to(int row) {
    if (clips_.empty()) return;
    // Moves stop at the first and last row and do not wrap around.
    rows_->setCurrentRow(std::clamp(row, 0, static_cast<int>(clips_.size()) - 1));
}

void Picker::move_by(int rows) { move_to(rows_->currentRow() + rows); }

// Returning true consumes the key; false lets the search field have it as ordinary typing.
bool Picker::eventFilter(QObject* watched, QEvent* event) {
    if (watched != search_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Keypad keys carry an extra modifier that would make the exact comparisons below fail.
    const auto mods = key->modifiers() & ~Qt::KeypadModifier;
    // Whole rows that fit in the view: 360 pixels with rows of 40 give 9. An empty list reports a
    // row height of -1; the inner max avoids a bad divisor and the outer one keeps a page at one
    // row or more.
    const int page = std::max(1, rows_->viewport()->height() / std::max(1, rows_->sizeHintForRow(0)));
    switch (key->key()) {
        case Qt::Key_Up: move_by(-1); return true;
        case Qt::Key_Down: move_by(1); return true;
        case Qt::Key_PageUp: move_by(-page); return true;
        case Qt::Key_PageDown: move_by(page); return true;
        case Qt::Key_Home: move_to(0); return true;
        case Qt::Key_End: move_to(static_cast<int>(clips_.size()) - 1); return true;
        case Qt::Key_Escape: hide(); return true;
        case Qt::Key_Return:
        // With no rows the current row is -1, which choose() ignores.
        case Qt::Key_Enter: choose(rows_->currentRow(), !(mods & Qt::ShiftModifier)); return true;
        default: break;
    }
    // The picker's own key, handed on while the picker is active: open again.
    if (mods == (Qt::ControlModifier | Qt::AltModifier) && key->key() == Qt::Key_V) {
        // The picker is visible here, so this only moves the selection down one row.
        open();
        return true;
    }
    if (mods == Qt::ControlModifier && key->key() >= Qt::Key_1 && key->key() <= Qt::Key_9) {
        choose(key->key() - Qt::Key_1, true);
        return true;
    }
    return false;
}

void Picker::choose(int row, bool paste) {
    if (row < 0 || row >= static_cast<int>(clips_.size())) return;
    const Clip& clip = clips_[static_cast<size_t>(row)];
    // The id and title are taken by value because a query answer may replace clips_ before the
    // copy is done.
    const qint64 id = clip.id;
    const QString title = QString::fromStdString(clip.title).simplified();
    // Set while the picker has the focus: a Wayland compositor ignores a
    // selection set by a client without it. The use is recorded with the copy.
    copy_clip_later(this, client_, id, clip.content_type, [this, id, title, paste](const Status& copied) {
        // Hidden on failure as well, but not before the copy has ended; hiding also comes before
        // the paste so that the focus can leave the picker.
        hide();
        if (!copied) {
            print_line("Error copying clip: " + copied.error());
            emit notice(QStringLiteral("Copy failed: ") + QString::fromStdString(copied.error()));
            return;
        }
        emit chosen(id, paste);
        if (paste) paste_into_target(title);
    });
}

// Each way out ends with paste_done(); when nothing was pasted, a notice first tells the user to
// press Ctrl+V, as the clip is already on the clipboard.
void Picker::paste_into_target(const QString& title) {
    if (!injector_) {
        emit notice(copied_notice(title));
        emit paste_done(false);
        return;
    }
    run_in_background(
        this,
        [injector = injector_, target = target_] {
            // The wait for the focus blocks, so it belongs on this thread. If the target is
            // unknown or does not become active in time, the chord is still sent, without the
            // settling pause. The captured shared pointer keeps the injector alive even if the
            // picker goes first.
            if (target && return_focus(*target, FOCUS_RETURN_LIMIT)) std::this_thread::sleep_for(FOCUS_SETTLE);
            return injector->paste(inject::Chord::shift_insert);
        },
        [this, title](inject::PasteResult result) {
            // Only an outright failure is logged, while any result that is not a success brings
            // the notice.
            if (result.outcome == inject::PasteOutcome::failed) print_line("Paste failed: " + result.reason);
            if (!result) emit notice(copied_notice(title));
            emit paste_done(bool(result));
        });
}

}  // namespace tessarin::gui
