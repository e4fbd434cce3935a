/*
 * Turns the current selection into a stored clip and reports how that went. The hot key and the
 * capture command share one path: capture locks the memory, reads the selection, compares its mark
 * with the last one, sends the text and remembers the mark once the clip is stored. Failures
 * travel as a Report with a line to print; the command adds a health check, a notification and an
 * exit code. pick_command stands apart and hands an activation token to the running program.
 */
#include "agent/capture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "desktop/console.h"
#include "contract/records.h"
#include "contract/text.h"

namespace tessarin::agent {

bool decide(const std::string& text, const CaptureMark& now, const std::optional<CaptureMark>& last) {
    return !text.empty() && !is_blank(text) && is_new(now, last);
}

std::string captured_line(const std::string& text) { return "Captured: " + first_code_points(text, 60); }

namespace {

// A selection Tessarin holds itself is a clip it copied: already stored.
bool held_by_tessarin(uint32_t pid) {
    // Zero means that the owner is not known; such a selection is treated as someone else's.
    if (pid == 0) return false;
    if (pid == static_cast<uint32_t>(::getpid())) return true;
    std::error_code ec;
    // The error code overload keeps a process that has ended, or a link that may not be read, from
    // throwing: the answer is then no, and the selection goes on to the usual checks.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename() == "tessarin-app";
}

Report send(const std::string& text, const ClipSink& sink) {
    WriteResult r = sink.create_clip(text);
    if (!r.ok()) return {Outcome::failed, "Failed to send clip: " + r.error, {}};
    // The title comes from the service's answer when it holds a clip, else from the first 50 code
    // points of the text; the clip counts as stored either way.
    return {Outcome::stored, captured_line(text), r.clip ? r.clip->title : first_code_points(text, 50)};
}

// The capture without its line.
Report capture(SelectionReader& reader, const ClipSink& sink, CaptureMemory& memory) {
    // Held until the function returns, so reading, comparing, sending and remembering are one
    // step. Otherwise two processes could both compare with the same last mark and store one
    // selection twice.
    CaptureMemory::Hold hold = memory.hold();
    auto selection = reader.read();
    if (!selection) return {Outcome::failed, "Failed to read selection: " + selection.error(), {}};
    if (!selection->text) return {Outcome::no_text, NO_TEXT_LINE, {}};
    const std::string& text = *selection->text;
    const CaptureMark mark = CaptureMark::of(selection->stamp, text);
    const std::optional<CaptureMark> last = hold.last();
    // Returns before any mark is remembered, so copying a clip out of Tessarin leaves the last
    // capture as it was.
    if (held_by_tessarin(selection->owner_pid)) return {Outcome::nothing_new, NOTHING_NEW_LINE, {}};
    // Blank text ends up here too, even with a new mark; that is why newness is tested again below
    // before a mark is remembered.
    if (!decide(text, mark, last)) {
        // The same selection: keep its owner's time once it is known, so that
        // the owner taking it again later counts as new.
        if (last && !is_new(mark, last) && mark.time != last->time) hold.remember(mark);
        return {Outcome::nothing_new, NOTHING_NEW_LINE, {}};
    }
    Report report = send(text, sink);
    // After a failed send the old mark stays, so pressing again on the same selection tries once
    // more.
    if (report.outcome == Outcome::stored) hold.remember(mark);
    return report;
}

// Reads nothing: a reader that could not be made says why on each press.
struct UnreadableSelection : SelectionReader {
    std::string why;
    explicit UnreadableSelection(std::string why) : why(std::move(why)) {}
    Result<Selection> read() override { return Result<Selection>::failure(why); }
};

}  // namespace

Report send_clip(const std::string& text, const ClipSink& sink) {
    Report report = send(text, sink);
    print_line(report.line);
    return report;
}

Report on_capture(SelectionReader& reader, const ClipSink& sink, CaptureMemory& memory) {
    Report report = capture(reader, sink, memory);
    print_line(report.line);
    return report;
}

int capture_command(SelectionReader& reader, const ClipSink& sink, Notifier& notifier, CaptureMemory& memory) {
    // Calls capture and not on_capture, which prints at once: the health check may still replace
    // the line. The memory's lock is already released by then.
    Report report = capture(reader, sink, memory);
    // Only a capture that stored nothing asks whether Tessarin runs at all.
    if (report.outcome != Outcome::stored && !sink.health())
        report = {Outcome::failed, NOT_RUNNING_LINE, {}};
    print_line(report.line);
    // A notification that cannot be sent does not change the exit code.
    if (auto n = notification_for(report)) (void)notifier.send(*n);
    return report.outcome == Outcome::stored ? 0 : 1;
}

int capture_command() {
    // This process reads once and ends, so the reader is not told to follow the owner.
    auto reader = session_reader(false);
    auto memory = shared_memory();
    Notifier notifier;
    return capture_command(*reader, LoopbackSink(), notifier, *memory);
}

int pick_command(const LoopbackSink& sink) {
    std::string token;
    // When both variables are set, the startup id wins.
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value && *value && token.empty()) token = value;
    }
    if (sink.open_pick(token)) return 0;
    print_error_line(PICK_NOT_RUNNING_LINE);
    return 1;
}

int pick_command() { return pick_command(LoopbackSink()); }

std::unique_ptr<SelectionReader> session_reader(bool follow) {
    auto reader = reader_for_session();
    // The failure is wrapped in a reader, so the result is not null and callers can use it without
    // a check.
    if (!reader) return std::make_unique<UnreadableSelection>(reader.error());
    // The cast finds out whether this is the X11 reader, the one that is told to watch; other
    // readers are returned as they are.
    if (auto* x11 = dynamic_cast<X11SelectionReader*>(reader->get()); x11 && follow) x11->watch();
    return std::move(*reader);
}

std::unique_ptr<CaptureMemory> shared_memory() {
    std::string problem;
    auto memory = CaptureMemory::shared(&problem);
    // A problem here does not stop the captures: it is printed, and the memory is handed on all
    // the same.
    if (!problem.empty()) print_error_line("Captures are not compared across processes: " + problem);
    return memory;
}

}  // namespace tessarin::agent
