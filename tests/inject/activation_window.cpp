// A window for the Wayland activation test: it records "active" and
// "inactive" as it gains and loses the focus, in the file named by the first
// argument, and brings itself forward with the token that appears in that
// file's ".token" companion (which it then removes).
//
//   activation_window FILE

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include "activation/activate.h"

namespace {

class Window : public QWidget {
public:
    explicit Window(const QString& path) : record_(path), token_(path + QStringLiteral(".token")) {
        record_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        setWindowTitle(QStringLiteral("activation-window"));
        resize(300, 200);
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            if (!token_.exists() || !token_.open(QIODevice::ReadOnly)) return;
            const QByteArray token = token_.readAll().trimmed();
            token_.close();
            token_.remove();
            line("asked");
            tessarin::activation::bring_forward(this, {token.toStdString(), std::nullopt});
        });
        poll->start(20);
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) line("active");
        if (e->type() == QEvent::WindowDeactivate) line("inactive");
        return QWidget::event(e);
    }

private:
    void line(const char* text) {
        record_.write(QByteArray(text) + '\n');
        record_.flush();
    }

    QFile record_;
    QFile token_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    Window window(QString::fromLocal8Bit(argv[1]));
    window.show();
    return app.exec();
}
