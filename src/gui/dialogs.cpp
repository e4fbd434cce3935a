#include "gui/dialogs.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessarin::gui {

namespace {

// A dialog is a window of its own and takes no palette from the main window:
// every colour is in its sheet.
const QString& dialog_look() {
    static const QString look = QStringLiteral(
        "QDialog { background-color: #161b22; }"
        " QLabel { color: #e6edf3; font-size: 12px; background: transparent; }"
        " QLabel#dialog_error { color: #f85149; font-size: 11px; }"
        " QLineEdit { background: #0d1117; color: #e6edf3; border: 1px solid #21262d; border-radius: 6px;"
        " padding: 6px 10px; font-size: 12px; selection-background-color: #4f8ef7; selection-color: #ffffff; }"
        " QLineEdit:focus { border-color: #4f8ef7; }"
        " QPushButton { background: transparent; border: 1px solid #21262d; border-radius: 6px; color: #8b949e;"
        " padding: 5px 14px; font-size: 12px; min-width: 60px; }"
        " QPushButton:hover { color: #e6edf3; border-color: #8b949e; }"
        " QPushButton:focus { border-color: #4f8ef7; }"
        " QPushButton#accept_btn { background: #1f3a6e; border: 1px solid #4f8ef7; color: #4f8ef7; }"
        " QPushButton#accept_btn:hover { background: #4f8ef7; color: #ffffff; }"
        " QPushButton#danger_btn { background: #2a0d0d; border: 1px solid #f85149; color: #f85149; }"
        " QPushButton#danger_btn:hover { background: #f85149; color: #ffffff; }");
    return look;
}

QDialog* new_dialog(QWidget* parent, const QString& name, const QString& title) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setStyleSheet(dialog_look());
    dialog->setMinimumWidth(340);
    return dialog;
}

QLabel* message_label(const QString& text, QDialog* dialog) {
    auto* label = new QLabel(text, dialog);
    label->setTextFormat(Qt::PlainText);  // names are the user's text
    label->setWordWrap(true);
    return label;
}

// Cancel at the right of the accepting button, both at the bottom right.
QPushButton* add_buttons(QDialog* dialog, QVBoxLayout* layout, const QString& accept_text,
                         const QString& accept_name) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* accept = new QPushButton(accept_text, dialog);
    accept->setObjectName(accept_name);
    accept->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancel_btn"));
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(accept);
    row->addWidget(cancel);
    layout->addLayout(row);
    return accept;
}

QVBoxLayout* dialog_layout(QDialog* dialog) {
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(10);
    return layout;
}

}  // namespace

QDialog* ask_to_delete(QWidget* parent, const QString& title, const QString& text,
                       std::function<void()> on_confirm) {
    QDialog* dialog = new_dialog(parent, QStringLiteral("delete_dialog"), title);
    auto* layout = dialog_layout(dialog);
    layout->addWidget(message_label(text, dialog));
    QPushButton* accept = add_buttons(dialog, layout, QStringLiteral("Delete"), QStringLiteral("danger_btn"));
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(dialog, &QDialog::accepted, dialog, std::move(on_confirm));
    dialog->open();
    accept->setFocus();
    return dialog;
}

QDialog* ask_for_name(QWidget* parent, const QString& title, const QString& name,
                      std::function<Status(const QString&)> submit) {
    QDialog* dialog = new_dialog(parent, QStringLiteral("name_dialog"), title);
    auto* layout = dialog_layout(dialog);
    auto* field = new QLineEdit(name, dialog);
    field->setObjectName(QStringLiteral("name_input"));
    layout->addWidget(field);
    auto* error = message_label(QString(), dialog);
    error->setObjectName(QStringLiteral("dialog_error"));
    error->hide();
    layout->addWidget(error);
    QPushButton* accept = add_buttons(dialog, layout, QStringLiteral("Save"), QStringLiteral("accept_btn"));

    auto save = [dialog, field, error, submit = std::move(submit)] {
        const QString text = field->text().trimmed();
        Status done = text.isEmpty() ? Status::failure("Enter a name") : submit(text);
        if (done) {
            dialog->accept();
            return;
        }
        error->setText(QString::fromStdString(done.error()));
        error->show();
        field->setFocus();
    };
    QObject::connect(accept, &QPushButton::clicked, dialog, save);
    // The default button would take Enter too; one save per press.
    accept->setDefault(false);
    accept->setAutoDefault(false);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, save);
    dialog->open();
    field->setFocus();
    field->selectAll();
    return dialog;
}

QMenu* dark_menu(QWidget* parent) {
    static const QString look = QStringLiteral(
        "QMenu { background-color: #161b22; color: #e6edf3; border: 1px solid #21262d; padding: 4px 0;"
        " font-size: 12px; }"
        " QMenu::item { padding: 5px 24px 5px 12px; background: transparent; }"
        " QMenu::item:selected { background-color: #21262d; color: #e6edf3; }"
        " QMenu::item:disabled { color: #8b949e; }"
        " QMenu::icon { padding-left: 8px; }"
        " QMenu::separator { height: 1px; background: #21262d; margin: 4px 8px; }"
        // Submenu entries end in "▸" themselves.
        " QMenu::right-arrow { image: none; width: 0; }");
    auto* menu = new QMenu(parent);
    menu->setStyleSheet(look);
    return menu;
}

QIcon swatch_icon(const QColor& color) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(2, 2, 12, 12));
    p.end();
    return QIcon(pm);
}

}  // namespace tessarin::gui
