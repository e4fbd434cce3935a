#pragma once

// Writes of one member of a clip, read-modify-write (whatever else was stored
// meanwhile stays), on the write lane; `done` runs on `receiver`'s thread.

#include <cstdint>
#include <functional>

#include <QString>

#include "backend_link/client.h"

class QObject;

namespace tessarin::gui {

using WriteDone = std::function<void(const WriteResult&)>;

void store_title(QObject* receiver, const Client& client, int64_t clip_id, const QString& title, WriteDone done);

}  // namespace tessarin::gui
