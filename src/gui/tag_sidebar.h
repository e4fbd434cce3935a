#pragma once

// The left pane: "All Clips" and the service's tags, the add-tag form, and the
// filing of the newest captured clip under the active row's tag. Interface
// thread only; every service call blocks it for at most its 3 s time-out.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QListWidget>
#include <QString>
#include <QWidget>

#include "backend_link/client.h"
#include "backend_link/records.h"

class QKeyEvent;
class QLineEdit;
class QListWidgetItem;
class QPushButton;

namespace tessarin::gui {

class TagSidebar : public QWidget {
    Q_OBJECT

public:
    explicit TagSidebar(Client client, QWidget* parent = nullptr);

    // Parallel to the rows of tag_list and only ever appended; entry 0 is -1,
    // the "All Clips" row, which means no tag.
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

    QListWidget* tag_list_widget() const { return tag_list; }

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
    // Appends the rows of tags made elsewhere (an import) since the list was read.
    void load_new_tags();

signals:
    void tag_selected(int tag_id);
    void tag_deselected();
    void tag_confirmed(int tag_id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void append_tag_row(const tessarin::Tag& tag);

    Client client_;
};

}  // namespace tessarin::gui
