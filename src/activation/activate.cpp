/*
 * Puts a window in front and gets it the keyboard focus by the way its platform wants.
 * bring_forward restores, shows and raises the window, then calls ask_for_focus at once if it is
 * exposed; otherwise it leaves the request with a Deferred, a child of the window that filters its
 * events and asks on exposure. The token read by take_from_environment travels inside the
 * Activation to the platform code, where startup_id_time can supply a missing timestamp.
 */
#include "activation/activate.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

#include "activation/platform.h"

namespace tessarin::activation {

namespace {

// Holds the last request for a window that is not exposed yet.
class Deferred : public QObject {
public:
    Deferred(QWindow* window, Activation activation) : QObject(window), window_(window), activation_(std::move(activation)) {
        // bring_forward finds a waiting request by this name. The class has no Q_OBJECT, so
        // findChild cannot tell it from other QObject children by type.
        setObjectName(NAME);
        window->installEventFilter(this);
    }
    static constexpr const char* NAME = "tessarin-deferred-activation";
    void replace(Activation activation) { activation_ = std::move(activation); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
            const Activation activation = activation_;
            QWindow* window = window_;
            // Not a plain delete, since this object's own method is still running. The filter is
            // removed before the focus is asked for, so a further expose event cannot send the
            // request twice.
            deleteLater();
            window->removeEventFilter(this);
            ask_for_focus(window, activation);
        }
        // The event is only watched: the window must still get it to paint itself.
        return false;
    }

private:
    QWindow* window_;
    Activation activation_;
};

}  // namespace

void ask_for_focus(QWindow* window, const Activation& activation) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        x11_activate(window, activation);
    } else if (platform.startsWith(QLatin1String("wayland")) && !activation.token.empty()) {
        wayland_activate(window, activation.token);
    } else {
        window->requestActivate();
    }
}

Activation take_from_environment() {
    Activation a;
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* value = std::getenv(name); value && *value) {
            // The first variable with a value wins, so the Wayland token goes before the startup
            // id, but the loop goes on to unset both.
            if (a.token.empty()) a.token = value;
        }
        ::unsetenv(name);
    }
    return a;
}

std::optional<uint32_t> startup_id_time(const std::string& startup_id) {
    const auto at = startup_id.rfind("_TIME");
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = startup_id.substr(at + 5);
    // Ten digits are enough for the largest 32-bit time, 4294967295, and cannot overflow stoull.
    // 9999999999 passes here and is refused by the range check below; "app_TIME123" gives 123.
    // Zero is refused because X11 reads it as the current time.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long t = std::stoull(digits);
    if (t == 0 || t > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(t);
}

void bring_forward(QWindow* window, const Activation& activation) {
    if (!window) return;
    // Restored first: a window hidden while minimized would be shown minimized.
    if (window->windowStates() & Qt::WindowMinimized) window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    if (!window->isVisible()) window->show();
    window->raise();
    if (!window->isExposed()) {
        // The window manager ignores a request for a window it has not mapped.
        if (auto* pending = window->findChild<Deferred*>(Deferred::NAME, Qt::FindDirectChildrenOnly)) {
            // Several requests before the exposure end in one, with the newest token and time.
            pending->replace(activation);
        } else {
            new Deferred(window, activation);
        }
        return;
    }
    ask_for_focus(window, activation);
}

void bring_forward(QWidget* widget, const Activation& activation) {
    if (!widget) return;
    // The widget may sit deep inside a window, so its top-level window is the one handled. Showing
    // it through QWidget also creates the native window, which windowHandle() needs; a null handle
    // would end the call below without asking for focus.
    QWidget* top = widget->window();
    if (top->isMinimized()) top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
    if (top->isHidden()) top->show();
    top->raise();
    bring_forward(top->windowHandle(), activation);
}

}  // namespace tessarin::activation
