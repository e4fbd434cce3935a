#pragma once

#include <QWidget>

#include "backend_link/client.h"
#include "backend_link/records.h"

namespace tessarin::gui {

class DetailPanel : public QWidget {
    Q_OBJECT

public:
    explicit DetailPanel(Client client, QWidget* parent = nullptr);

public slots:
    void show_clip(const tessarin::Clip& clip);

private:
    Client client_;
};

}  // namespace tessarin::gui
