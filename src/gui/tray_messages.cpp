#include "gui/tray_messages.h"

namespace tessarin::gui {

void TrayMessages::post(const QString& text, int shown_ms) {
    {
        std::lock_guard lock(mutex_);
        if (!attached_) {
            if (waiting_.size() == MAX_WAITING) waiting_.pop_front();
            waiting_.emplace_back(text, shown_ms);
            return;
        }
    }
    // Queued to the receivers' thread, since they live on another one.
    emit message_posted(text, shown_ms);
}

std::vector<TrayMessages::Message> TrayMessages::attach() {
    std::lock_guard lock(mutex_);
    attached_ = true;
    std::vector<Message> earlier(waiting_.begin(), waiting_.end());
    waiting_.clear();
    return earlier;
}

}  // namespace tessarin::gui
