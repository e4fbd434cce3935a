#include "activation/platform.h"

#include <wayland-client.h>

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <cstring>

#include "xdg-activation-v1-client-protocol.h"

namespace tessarin::activation {

// Qt 6.4 consumes no activation token from another process (its
// requestActivate asks the compositor for one of its own, which a compositor
// grants only to the focused client), so the token is handed to the compositor
// here, on Qt's own connection and surface, through a queue of our own.
void wayland_activate(QWindow* window, const std::string& token) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
    auto* surface = native ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window)) : nullptr;
    if (!display || !surface) {
        window->requestActivate();
        return;
    }
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    xdg_activation_v1* activation = nullptr;
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t) {
            auto** found = static_cast<xdg_activation_v1**>(data);
            if (!*found && std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
                *found = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, id, &xdg_activation_v1_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &activation);
    wl_display_roundtrip_queue(display, queue);
    if (activation) {
        xdg_activation_v1_activate(activation, token.c_str(), surface);
        xdg_activation_v1_destroy(activation);
    }
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
    if (!activation) window->requestActivate();
}

}  // namespace tessarin::activation
