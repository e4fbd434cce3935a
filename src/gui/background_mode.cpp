/*
 * Holds the process-wide switch that run_on reads before choosing a thread.
 */
#include "gui/background_mode.h"

namespace tessarin::gui {

namespace {
bool inline_work = false;
}  // namespace

void set_background_inline(bool on) { inline_work = on; }
bool background_inline() { return inline_work; }

}  // namespace tessarin::gui
