#pragma once

// The recall picker: a small frameless list of clips over the application in
// use. A few letters filter it (GET /pick, off the interface thread, the
// newest answer winning); Enter puts the chosen clip on the clipboard and the
// primary selection, hides, lets the focus go back to the window that had it
// and pastes there with one synthetic chord; Shift+Enter only copies. Every
// choice records the clip's use. The previous clipboard is never restored: the
// clip stays there, as if copied by hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "activation/activate.h"
#include "backend_link/client.h"
#include "gui/background_mode.h"

class QLineEdit;
class QListWidget;

namespace tessarin::inject {
class Injector;
}

namespace tessarin::gui {

// The session's injector (inject::make_injector), made on the first paste
// rather than at the start: finding the way may ask the desktop.
std::shared_ptr<inject::Injector> session_injector();

class Picker : public QWidget {
    Q_OBJECT

public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 420;
    // A row shows the first line of this much content; the chosen clip is read whole.
    static constexpr size_t ROW_CONTENT_BYTES = 400;
    static constexpr std::chrono::milliseconds FOCUS_RETURN_LIMIT{1000};

    // `injector` null: pasting is not available here (copy and tell).
    Picker(Client client, std::shared_ptr<inject::Injector> injector, QWidget* parent = nullptr);

    // Shows it empty at the pointer with the focus, remembering the window
    // that had the focus; when it is open already, moves the selection down one row.
    void open(const activation::Activation& activation = {});

    QLineEdit* search_field() const { return search_; }
    QListWidget* rows() const { return rows_; }
    // The ids of the rows shown, top first.
    std::vector<int64_t> shown_ids() const;

    // "Copied: {title} — press Ctrl+V to paste".
    static QString copied_notice(const QString& title);

signals:
    // A text for the desktop notification (a copy without a paste, a failure).
    void notice(const QString& text);
    // After a choice has been put on the clipboard; `paste`: Enter, not Shift+Enter.
    void chosen(qint64 clip_id, bool paste);
    // After the paste chord went out or could not (`pasted` false).
    void paste_done(bool pasted);
    // A list answer has been shown.
    void rows_shown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void query();
    void show_rows(std::vector<Clip> clips);
    void move_by(int rows);
    void move_to(int row);
    void choose(int row, bool paste);
    void paste_into_target(const QString& title);
    void place_at_pointer();

    Client client_;
    std::shared_ptr<inject::Injector> injector_;
    QLineEdit* search_ = nullptr;
    QListWidget* rows_ = nullptr;
    std::vector<Clip> clips_;
    Generation queries_;  // one per typed text: only the newest answer shows
    std::optional<uint32_t> target_;  // X11: the window active before opening
};

}  // namespace tessarin::gui
