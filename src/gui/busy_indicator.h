#pragma once

// A quiet "Loading…" that shows only when work started by its view has taken
// longer than 200 ms, and hides when the last of it has landed.

#include <QLabel>

class QTimer;

namespace tessarin::gui {

class BusyIndicator : public QLabel {
    Q_OBJECT

public:
    static constexpr int SHOW_AFTER_MS = 200;

    explicit BusyIndicator(QWidget* parent = nullptr);

    void begin();
    void end();
    int pending() const { return pending_; }

private:
    QTimer* timer_ = nullptr;
    int pending_ = 0;
};

}  // namespace tessarin::gui
