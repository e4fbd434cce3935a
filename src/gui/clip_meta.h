#pragma once

// Lets a Clip and a Tag travel in queued signals (the event listener's thread to the window).

#include <QMetaType>

#include "contract/records.h"

Q_DECLARE_METATYPE(tessarin::Clip)
Q_DECLARE_METATYPE(tessarin::Tag)
