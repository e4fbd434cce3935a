#pragma once

#include <QWidget>

#include "backend_link/client.h"
#include "backend_link/records.h"

namespace tessarin::gui {

class TagSidebar : public QWidget {
    Q_OBJECT

public:
    explicit TagSidebar(Client client, QWidget* parent = nullptr);

    void set_highlighted(bool active);
    void filter_tags(const QString& text);
    void clear_filter();
    void set_pending_clip(const tessarin::Clip& clip);
    QWidget* tag_list_widget() const;

public slots:
    void show_add_tag();

signals:
    void tag_selected(int tag_id);
    void tag_deselected();
    void tag_confirmed(int tag_id);

private:
    Client client_;
};

}  // namespace tessarin::gui
