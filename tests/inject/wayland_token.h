/*
 * Connects to the named compositor as a separate client, finds its activation global, requests one
 * token and returns it. Listeners write straight into the function's locals, and two blocking
 * round trips make sure their events have been handled before those locals are read. The result is
 * empty if the connection fails, the global is absent or no token has come by the second round
 * trip.
 */
#pragma once

// An activation token from the compositor, asked for by a client of the
// test's own, as a launcher or another instance would hand one over.

#include <wayland-client.h>

#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace tessarin::testing {

inline std::string activation_token(const std::string& wayland_display) {
    wl_display* display = wl_display_connect(wayland_display.c_str());
    if (!display) return {};
    xdg_activation_v1* activation = nullptr;
    // libwayland keeps the pointer to a listener, not a copy, hence the static storage.
    static constexpr wl_registry_listener registry_listener{
        [](void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t) {
            if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
                *static_cast<xdg_activation_v1**>(data) =
                    static_cast<xdg_activation_v1*>(wl_registry_bind(registry, id, &xdg_activation_v1_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &activation);
    // The registry announces its globals during this round trip; until it returns, activation is
    // still null.
    wl_display_roundtrip(display);
    std::string token;
    if (activation) {
        static constexpr xdg_activation_token_v1_listener token_listener{
            [](void* data, xdg_activation_token_v1*, const char* value) { *static_cast<std::string*>(data) = value; }};
        xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
        xdg_activation_token_v1_add_listener(request, &token_listener, &token);
        xdg_activation_token_v1_commit(request);
        wl_display_roundtrip(display);
        // Proxies are destroyed before the display they belong to is disconnected.
        xdg_activation_token_v1_destroy(request);
        xdg_activation_v1_destroy(activation);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return token;
}

}  // namespace tessarin::testing
