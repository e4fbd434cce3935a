#pragma once

// Small dialogs and menus in the window's dark theme. A dialog opens
// window-modal with open() (no nested event loop), deletes itself once closed
// and is found by its object name. Interface thread only.

#include <functional>

#include <QColor>
#include <QIcon>
#include <QString>

#include "contract/result.h"

class QDialog;
class QMenu;
class QWidget;

namespace tessarin::gui {

// Asks before something is deleted ("delete_dialog"): `text` says what goes.
// "Delete" (the default button, so Enter confirms) runs `on_confirm`; "Cancel"
// and Escape close it with nothing done.
QDialog* ask_to_delete(QWidget* parent, const QString& title, const QString& text,
                       std::function<void()> on_confirm);

// Asks for a name ("name_dialog"), the field holding `name` all selected.
// "Save" or Enter hands the trimmed text to `submit`: its failure shows under
// the field in the error colour and the dialog stays open for another try; a
// blank name is refused without calling it.
QDialog* ask_for_name(QWidget* parent, const QString& title, const QString& name,
                      std::function<Status(const QString&)> submit);

// A menu in the dark palette (context menus of cards and tag rows).
QMenu* dark_menu(QWidget* parent);

// A round swatch of `color` for menu entries.
QIcon swatch_icon(const QColor& color);

}  // namespace tessarin::gui
