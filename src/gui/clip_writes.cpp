/*
 * Queues a clip's title change on the ordered write lane, converting the title to UTF-8 first so
 * the job owns its text.
 */
#include "gui/clip_writes.h"

#include "gui/background.h"

namespace tessarin::gui {

void store_title(QObject* receiver, const Client& client, int64_t clip_id, const QString& title, WriteDone done) {
    run_in_order(
        receiver,
        [client, clip_id, title = title.toStdString()] {
            return client.modify_clip(clip_id, [&title](ClipPayload& p) { p.title = title; });
        },
        std::move(done));
}

}  // namespace tessarin::gui
