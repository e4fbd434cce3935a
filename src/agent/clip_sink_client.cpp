#include "agent/clip_sink.h"

#include "agent/capture.h"

namespace tessarin::agent {

WriteResult ClientSink::create_clip(const std::string& text) const { return client_.create_clip(text, CAPTURE_TIMEOUT); }

bool ClientSink::health() const { return client_.health(HEALTH_TIMEOUT); }

// The capture's entries for a Client, kept in this file: what needs nothing of
// libcurl never links it.
Report on_capture(SelectionReader& reader, const Client& client, CaptureMemory& memory) {
    return on_capture(reader, ClientSink(client), memory);
}

Report send_clip(const std::string& text, const Client& client) { return send_clip(text, ClientSink(client)); }

int capture_command(SelectionReader& reader, const Client& client, Notifier& notifier, CaptureMemory& memory) {
    return capture_command(reader, ClientSink(client), notifier, memory);
}

}  // namespace tessarin::agent
