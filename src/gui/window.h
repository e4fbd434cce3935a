#pragma once

// The program's one main window behind a tray icon: the top bar with search and
// date filter, the tag sidebar, the clip feed and the detail panel. Lives on the
// interface thread; the listener and the update check reach it by queued signals.

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include "backend_link/client.h"
#include "contract/records.h"

class QCloseEvent;
class QDateTime;
class QDateEdit;
class QIcon;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QWidget;
class QHBoxLayout;

namespace tessarin::inject {
class Injector;
}

namespace tessarin::gui {

class ClipFeed;
class DetailPanel;
class Picker;
class RecentClips;
class TagSidebar;
class TrayMessages;
class WebSocketWorker;

// Everything the window talks to; tests point these at their own service,
// version file and release list.
struct WindowOptions {
    Client client;                  // the backend service
    QString ws_url;                 // empty: ws://127.0.0.1:{client port}/ws
    QString version_file;           // empty: the installed version file
    std::string releases_url;       // empty: the build's release list address
    QString release_page_url;       // empty: the build's release page
    QString feedback_url;           // empty: the build's feedback page
    bool check_for_updates = true;  // arm the 5000 ms update check
    TrayMessages* tray_messages = nullptr;  // texts for the tray balloon from other threads
    std::shared_ptr<inject::Injector> paste_injector;  // the picker's; null: the session's
};

enum class SearchMode { None, Clips, Tags };

class TessarinWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit TessarinWindow(WindowOptions options = {}, QWidget* parent = nullptr);
    ~TessarinWindow() override;

    // Search and date filter.
    SearchMode search_mode = SearchMode::None;
    bool date_filter_active = false;
    QLineEdit* search_box = nullptr;
    QPushButton* date_toggle_btn = nullptr;
    QLabel* filter_indicator = nullptr;
    QWidget* date_row = nullptr;
    QDateEdit* from_date = nullptr;
    QDateEdit* to_date = nullptr;
    QTimer* search_timer = nullptr;
    // Restarted by each "clips_imported": one reload after an import's last piece.
    QTimer* import_reload_timer = nullptr;

    QWidget* top_bar = nullptr;
    QLabel* version_label = nullptr;
    WebSocketWorker* ws_worker = nullptr;
    TagSidebar* tag_sidebar = nullptr;
    ClipFeed* clip_feed = nullptr;
    DetailPanel* detail_panel = nullptr;
    QSystemTrayIcon* tray = nullptr;
    // The tray menu's "Recent clips".
    RecentClips* recent_clips = nullptr;
    // The recall picker (a window of its own, made hidden at the start).
    Picker* picker = nullptr;

    const WindowOptions& options() const { return options_; }
    QString installed_version() const { return installed_version_; }

signals:
    void update_available(const QString& version);

public slots:
    // Shell.
    void on_tray_activated(int reason);
    void toggle_window();
    // Shows, restores and raises the window and asks for the focus, with the
    // asking start's token when it gave one.
    void bring_to_front(const QString& activation_token = {});
    // Opens the picker (Ctrl+Alt+V, `tessarin pick`, the tray), with the
    // asking start's token when it gave one.
    void open_picker(const QString& activation_token = {});
    void quit_app();

    // Search modes and date filter.
    void cycle_search_mode();
    void clear_search();
    void do_search();
    void toggle_date_filter();
    void clear_date_filter();
    void on_date_changed();

    // Tag routing.
    void on_tag_selected(int tag_id);
    void on_tag_deselected();

    // Capture triage.
    void on_clip_created(const tessarin::Clip& clip);
    void on_clip_updated(const tessarin::Clip& clip);
    void on_clips_imported();

    // A clip or tag deleted or changed, here or by another client: every pane
    // follows without reloading what it need not.
    void on_clip_deleted(qint64 id);
    void on_clip_moved(const tessarin::Clip& clip);
    void on_tag_updated(const tessarin::Tag& tag);
    void on_tag_deleted(qint64 id);

    // Capture feedback: the tray's tool tip names the last capture; the balloon
    // shows what no notification service took.
    void note_capture(const tessarin::Clip& clip);
    void show_tray_message(const QString& text, int shown_ms);

    // A capture that came during a rename gets the triage once that rename is done.
    void on_rename_finished();

    // The event stream is back after a failure: what the window shows is read
    // again, with the filters in force, and unsaved notes are sent again.
    void on_stream_reconnected();

    // Update check and outside links.
    void check_for_updates();
    void show_update_notification(const QString& version);
    void open_update_page();
    void open_feedback_page();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_theme();
    void setup_ui();
    void setup_tray();
    void setup_capture_feedback();
    // Builds the search box, the date toggle, the indicator and the date row
    // into the top bar, and connects them.
    void build_search_widgets(QHBoxLayout* top_layout);
    // Creates search_timer and connects it (time-out, and the search box's text changes).
    void setup_search_timer();

    // Ctrl+A: selects the text of an editable field with the focus, otherwise
    // opens the add-tag form.
    void on_select_all_shortcut();

    // The tags, the inbox and the feed as they stand, with the filters in force.
    void _reload_shown();

    // The dates to load the feed with: the range while the date filter is on.
    std::pair<std::optional<QString>, std::optional<QString>> date_range() const;
    // Shows the date filter's state and has the feed follow it, in any mode.
    void apply_date_filter();

    // The capture's card highlighted, the sidebar holding it, the tag list focused.
    void start_triage(const tessarin::Clip& clip);
    // One capture as it comes: its triage, or its row while a rename is open.
    void take_capture(const tessarin::Clip& clip);
    // The captures gathered while the gate was shut: one by one when few, else
    // one reload and the newest's triage.
    void _drain_captures();
    // Escape: a capture waiting for its tag stays untagged in the inbox.
    void end_triage();

    WindowOptions options_;
    QString installed_version_;
    // The newest capture that came while a rename was open.
    std::optional<tessarin::Clip> waiting_capture_;
    // A burst of captures shuts a gate: a capture is taken at once, the ones
    // after it within the gate's interval wait and are taken together.
    QTimer* capture_gate_ = nullptr;
    std::vector<tessarin::Clip> gathered_captures_;
    // A burst came during a rename: the lists are read again once it is done.
    bool reload_after_rename_ = false;
    // The tray menu has no parent, so it keeps the application's palette; the
    // window deletes it after the tray icon.
    QMenu* tray_menu_ = nullptr;
};

// The tray's tool tip after a capture: "Tessarin", then the clip's title on one
// line and its local time (with the date unless it is `now`'s day).
QString capture_tooltip(const tessarin::Clip& clip, const QDateTime& now);

// Reads the version file: its content trimmed, or "unknown" when it cannot be read.
QString read_version_file(const QString& path);
// Where version.txt is, relative to the running program: share/tessarin/ beside
// its bin/ (an install or the build tree), or beside the libexec folder it is
// installed in. Empty when the program cannot tell where it runs from.
QString version_file_path();
// The program's own icon (the clip-and-tag motif of the installed SVG), painted so
// that it needs no image plugin.
QIcon app_icon();

}  // namespace tessarin::gui
