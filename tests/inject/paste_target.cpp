// A window that records what it receives, for the paste tests: a line edit
// with the focus; every key pressed ("key Shift+Ins"), the field's whole text
// after each change ("text ...") and the window's activation ("active") go to
// the file named by the first argument, one line each, as they come.
//
//   inject_paste_target FILE [TITLE]

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QTextStream>

namespace {

class Recorder : public QObject {
public:
    explicit Recorder(const QString& path) : file_(path) { file_.open(QIODevice::WriteOnly | QIODevice::Truncate); }

    void line(const QString& text) {
        file_.write((text + u'\n').toUtf8());
        file_.flush();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            switch (key->key()) {
                case Qt::Key_Shift:
                case Qt::Key_Control:
                case Qt::Key_Alt:
                case Qt::Key_Meta:
                    break;  // a modifier alone
                default:
                    line(QStringLiteral("key ") + QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText));
            }
        } else if (event->type() == QEvent::WindowActivate) {
            line(QStringLiteral("active"));
        }
        return false;
    }

private:
    QFile file_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    Recorder recorder(QString::fromLocal8Bit(argv[1]));
    QLineEdit edit;
    edit.setMaxLength(1 << 20);
    edit.setWindowTitle(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("tessarin-paste-target"));
    edit.resize(400, 40);
    edit.installEventFilter(&recorder);
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) { recorder.line(QStringLiteral("text ") + text); });
    edit.show();
    edit.activateWindow();
    return app.exec();
}
