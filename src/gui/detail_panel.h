#pragma once

// The right-hand pane: the shown clip's content, version history with restore,
// coloured change diffs, and its info with self-saving notes. The clip, its
// versions and long texts are read and prepared on a pool thread and land
// while the panel still shows that clip; writes go, in order, on the write lane.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QWidget>

#include "backend_link/client.h"
#include "contract/records.h"
#include "gui/background_mode.h"
#include "gui/elided_label.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace tessarin::gui {

class BusyIndicator;
class LongText;

class DetailPanel : public QWidget {
    Q_OBJECT

public:
    explicit DetailPanel(Client client, QWidget* parent = nullptr);

    // The shown clip; only the panel's own answered saves and restores change it
    // between two show_clip calls.
    std::optional<Clip> current_clip;
    std::vector<ClipVersion> _versions;  // latest first; row i of both lists is entry i
    int _last_tab = 0;

    QTabWidget* tabs = nullptr;

    // Content, Info + Notes.
    QPlainTextEdit* content_view = nullptr;
    BusyIndicator* busy = nullptr;  // "Loading…" beside the tabs, after 200 ms
    QPushButton* copy_btn = nullptr;      // copies the shown clip; off while none is shown
    ElidedLabel* copy_indicator = nullptr;  // "Copied ✓" for 2 s, or the failure
    QLabel* tags_value = nullptr;         // every tag of the clip, each in its colour
    QLabel* source_value = nullptr;
    QLabel* type_value = nullptr;
    QLabel* created_value = nullptr;
    QTextEdit* notes_edit = nullptr;
    // The last save's result for the shown clip: "Saved ✓" fades after 2 s,
    // "Save failed" stays until a save succeeds.
    ElidedLabel* save_indicator = nullptr;
    QLabel* unsaved_label = nullptr;  // "Not saved" while any clip's notes wait to be stored
    QTimer* notes_timer = nullptr;  // single-shot 1000 ms, restarted by every edit
    QTimer* fade_timer = nullptr;   // single-shot 2000 ms, hides a confirmation
    QTimer* copy_fade_timer = nullptr;  // single-shot 2000 ms, hides copy_indicator

    // History, Diff.
    QListWidget* version_list = nullptr;
    QPlainTextEdit* version_content = nullptr;
    ElidedLabel* version_summary = nullptr;  // at most three lines; the whole summary in its tool tip
    QPushButton* restore_btn = nullptr;
    ElidedLabel* restore_indicator = nullptr;

    // Notes typed and not yet stored, per clip: shown again when their clip is,
    // sent only to their own clip, and kept until the service has stored them.
    struct Draft {
        QString text;
        bool failed = false;  // a save of it was tried and failed
    };
    const std::map<int64_t, Draft>& drafts() const { return drafts_; }
    QListWidget* diff_version_list = nullptr;
    QTextEdit* diff_view = nullptr;

public slots:
    void show_clip(const tessarin::Clip& clip);
    void autosave_notes();
    // Stores every unsaved draft at once (before the program ends).
    void save_notes_now();
    // Sends the drafts a failed save left behind again.
    void retry_drafts();
    void load_versions(int64_t clip_id);
    void on_version_selected(int row);
    void on_diff_version_selected(int row);
    void restore_version();
    // Puts the shown clip, as the service stores it, on the clipboard and the
    // primary selection.
    void copy_content();

    // The clip is gone: the panel clears when it showed it, and its unsaved
    // notes are dropped.
    void forget_clip(int64_t clip_id);
    // The shown clip's tags follow a renamed, recoloured or deleted tag.
    void apply_tag_update(const tessarin::Tag& tag);
    void apply_tag_deletion(int64_t tag_id);
    // The shown clip's tags as another sender stored them (a move to a tag).
    void apply_clip_tags(const tessarin::Clip& clip);

private slots:
    void _on_tab_changed(int index);
    void on_notes_edited();

private:
    QWidget* build_content_tab();
    QWidget* build_history_tab();
    QWidget* build_diff_tab();
    QVBoxLayout* build_version_frame(QWidget* page, QListWidget*& list);
    QWidget* build_info_tab();
    void show_save_result(const QString& text, bool ok);
    // Sends the drafts, the shown clip's first; stops at the first failure,
    // which the next edit, a reconnection or the next call tries again.
    void save_drafts();
    void update_unsaved_label();
    // Empties the diff view and hides the restore controls, so that nothing of
    // a previous clip stays on show when the new one has no versions.
    void clear_version_views();
    void show_tags();
    // The whole clip has been read (or could not be): the copy, its content
    // and notes follow it unless the user has typed notes meanwhile.
    void land_clip(Result<Clip> fresh);
    // Shows a version's content, reading it whole first when it was cut.
    void show_version_content(int row);
    void land_notes(int64_t id, const QString& text, WriteResult result);

public:
    // A restore's answer: the write's result and the version it wrote.
    struct Restored {
        WriteResult result;
        ClipVersion version;
    };

private:
    void land_restore(Restored restored);

    Client client_;
    Generation shown_;     // one per show_clip
    Generation versions_;  // one per load_versions
    Generation version_text_;  // one per chosen version row
    int64_t versions_clip_id_ = 0;  // whose versions _versions holds
    LongText* content_text_ = nullptr;  // what content_view shows
    LongText* version_text_view_ = nullptr;  // what version_content shows
    std::map<int64_t, Draft> drafts_;
    // True only during the reload that follows an answered restore, so that its
    // confirmation outlives the reload's choice of row 0.
    bool restore_reload_ = false;
    bool restoring_ = false;  // a restore is on its way
    // Per clip, the notes text on its way to the service.
    std::map<int64_t, QString> sending_;
};

}  // namespace tessarin::gui
