#pragma once

// One capture: the selection read, judged new or not, sent to the service and
// remembered; shared by the hot key and `tessarin capture`.

#include <memory>
#include <optional>
#include <string>

#include "agent/clip_sink.h"
#include "agent/last_capture.h"
#include "agent/notify.h"
#include "agent/selection.h"
#include "backend_link/client.h"

namespace tessarin::agent {

// One press of the hot key: reads the selection and sends its text when it is
// new (see decide), then remembers it as the last capture. Holds `memory`'s
// lock throughout, so that captures of several processes come one at a time.
// Prints the outcome's line and returns it.
Report on_capture(SelectionReader& reader, const ClipSink& sink, CaptureMemory& memory);
Report on_capture(SelectionReader& reader, const Client& client, CaptureMemory& memory);

// Sends `text` as a new clip and reports the outcome on standard output.
Report send_clip(const std::string& text, const ClipSink& sink);
Report send_clip(const std::string& text, const Client& client);

// `tessarin capture`: one capture into the running Tessarin's service, exactly
// as the hot key makes it, with its notification. 0 when stored, 1 otherwise,
// also when no Tessarin is running (one line says so). The service is asked
// whether it runs only when the capture stored nothing. Sends through a
// LoopbackSink: the command loads no libcurl.
int capture_command();
int capture_command(SelectionReader& reader, const ClipSink& sink, Notifier& notifier, CaptureMemory& memory);
int capture_command(SelectionReader& reader, const Client& client, Notifier& notifier, CaptureMemory& memory);
// `tessarin pick`: asks the running Tessarin to open its picker, handing over
// the start's activation token (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN).
// 0 when asked; 1 and PICK_NOT_RUNNING_LINE on standard error when no
// Tessarin answers.
int pick_command();
int pick_command(const LoopbackSink& sink);
inline const std::string PICK_NOT_RUNNING_LINE = "Tessarin is not running: start it, then try again";
inline const std::string NOT_RUNNING_LINE = "Tessarin is not running: start it, then capture again";
inline const std::string NOTHING_NEW_LINE = "Nothing new selected";
inline const std::string NO_TEXT_LINE = "The selection holds no text";

// Whether a selection's text is worth capturing: not empty, not white space
// alone, and new since the last capture (is_new); the clipboard plays no part.
bool decide(const std::string& text, const CaptureMark& now, const std::optional<CaptureMark>& last);

// "Captured: " and the first 60 code points of the text.
std::string captured_line(const std::string& text);

// The session's reader (see reader_for_session); one that cannot be made
// fails each read with the reason. `follow`: the X11 reader follows the owner
// from now on (X11SelectionReader::watch).
std::unique_ptr<SelectionReader> session_reader(bool follow);
// CaptureMemory::shared(), its problem said once on standard error.
std::unique_ptr<CaptureMemory> shared_memory();

}  // namespace tessarin::agent
