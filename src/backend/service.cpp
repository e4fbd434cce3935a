/*
 * Holds the service's options behind the pimpl and builds the default database path from the
 * environment.
 */
#include "backend/service.h"

#include <cstdlib>

namespace tessarin::backend {

struct Service::Impl {
    ServiceOptions options;
};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
// Defaulted here, where Impl is complete, since unique_ptr cannot delete an incomplete type.
Service::~Service() = default;
bool Service::open(std::string* error) { if (error) *error = "not implemented"; return false; }
uint16_t Service::port() const { return impl_->options.port; }
void Service::run() {}
void Service::start() {}
void Service::stop() {}

std::string default_db_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset; without HOME too, the result is
    // ./.local/share/tessarin/tessarin.db, relative to the working directory.
    std::string base = (xdg && *xdg) ? xdg : std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.local/share";
    return base + "/tessarin/tessarin.db";
}

}  // namespace tessarin::backend
