/*
 * Builds small dialogs, menus and colour swatches and hands each back ready for use. Both dialogs
 * come from the same helpers: a styled window, its layout, the content and last the button row.
 * They open without blocking, so the functions return at once and the outcome arrives later
 * through the callback passed in. The name dialog keeps its state between submission and answer in
 * the dynamic property "awaiting", which allows one submission at a time.
 */
#include "gui/dialogs.h"
#include "gui/palette.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessarin::gui {

namespace {

// A dialog is a window of its own and takes no palette from the main window:
// every colour is in its sheet.
const QString& dialog_look() {
    // Built on the first call and shared by later dialogs. The #dialog_error, #accept_btn and
    // #danger_btn rules match by object name, so those names must stay equal to the ones set
    // further down, or the widget loses its special colours.
    static const QString look = palette::themed("QDialog { background-color: @surface; }"
        " QLabel { color: @text; font-size: 12px; background: transparent; }"
        " QLabel#dialog_error { color: @failure; font-size: 11px; }"
        " QLineEdit { background: @canvas; color: @text; border: 1px solid @line; border-radius: 6px;"
        " padding: 6px 10px; font-size: 12px; selection-background-color: @accent; selection-color: @on_accent; }"
        " QLineEdit:focus { border-color: @accent; }"
        " QPushButton { background: transparent; border: 1px solid @line; border-radius: 6px; color: @muted;"
        " padding: 5px 14px; font-size: 12px; min-width: 60px; }"
        " QPushButton:hover { color: @text; border-color: @muted; }"
        " QPushButton:focus { border-color: @accent; }"
        " QPushButton#accept_btn { background: @accent_fill; border: 1px solid @accent; color: @accent; }"
        " QPushButton#accept_btn:hover { background: @accent; color: @on_accent; }"
        " QPushButton#danger_btn { background: @failure_fill; border: 1px solid @failure; color: @failure; }"
        " QPushButton#danger_btn:hover { background: @failure; color: @on_accent; }");
    return look;
}

QDialog* new_dialog(QWidget* parent, const QString& name, const QString& title) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    // Closing also deletes the window with its child widgets, so the pointer handed to the caller
    // is valid only until then.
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
    // Enter then triggers this button; ask_for_name takes the role away again because its field
    // handles Enter itself.
    accept->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancel_btn"));
    // Keeps Cancel from taking over as the default button when it gets the focus.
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
    // Cancel and Escape end in reject(), which does not emit accepted, so on_confirm runs only
    // after a confirmation. With the dialog as context, the connection ends when the dialog is
    // destroyed.
    QObject::connect(dialog, &QDialog::accepted, dialog, std::move(on_confirm));
    dialog->open();
    accept->setFocus();
    return dialog;
}

QDialog* ask_for_name(QWidget* parent, const QString& title, const QString& name,
                      std::function<void(const QString&, NameAnswer)> submit) {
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

    // The answer may come after the dialog was cancelled: it then has nowhere to show.
    QPointer<QDialog> alive(dialog);
    auto answer = [alive, field, error](const Status& done) {
        // The field and the error label are children of the dialog and die with it, so neither may
        // be touched before this check.
        if (!alive) return;
        // Cleared whatever the result, so that after a failure the next press can submit again.
        alive->setProperty("awaiting", false);
        if (done) {
            alive->accept();
            return;
        }
        error->setText(QString::fromStdString(done.error()));
        error->show();
        field->setFocus();
    };
    auto save = [dialog, field, answer, submit = std::move(submit)] {
        // A second click or Enter while an answer is pending is dropped, so two submissions never
        // overlap.
        if (dialog->property("awaiting").toBool()) return;
        const QString text = field->text().trimmed();
        // A name of blanks only trims to empty and takes the same failure path as a refused one,
        // without reaching submit.
        if (text.isEmpty()) return answer(Status::failure("Enter a name"));
        // Set before the call because submit may answer before it returns; set afterwards, the
        // flag would stay on and block later tries.
        dialog->setProperty("awaiting", true);
        submit(text, answer);
    };
    QObject::connect(accept, &QPushButton::clicked, dialog, save);
    // The default button would take Enter too; one save per press.
    accept->setDefault(false);
    // Push buttons in a dialog are auto-default unless told otherwise, so clearing the default
    // alone would still let Enter in the field click this one.
    accept->setAutoDefault(false);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, save);
    dialog->open();
    field->setFocus();
    field->selectAll();
    return dialog;
}

QMenu* dark_menu(QWidget* parent) {
    static const QString look = palette::themed("QMenu { background-color: @surface; color: @text; border: 1px solid @line; padding: 4px 0;"
        " font-size: 12px; }"
        " QMenu::item { padding: 5px 24px 5px 12px; background: transparent; }"
        " QMenu::item:selected { background-color: @line; color: @text; }"
        " QMenu::item:disabled { color: @muted; }"
        " QMenu::icon { padding-left: 8px; }"
        " QMenu::separator { height: 1px; background: @line; margin: 4px 8px; }"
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
    // A circle 12 pixels wide, inset by 2 on each side of the 16-pixel square.
    p.drawEllipse(QRectF(2, 2, 12, 12));
    // Painting has to end before the pixmap is copied into the icon.
    p.end();
    return QIcon(pm);
}

}  // namespace tessarin::gui
