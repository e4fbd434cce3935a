#include "gui/websocket.h"

namespace tessarin::gui {

WebSocketWorker::WebSocketWorker(QUrl url) : url_(std::move(url)) {}
void WebSocketWorker::run() { exec(); }

}  // namespace tessarin::gui
