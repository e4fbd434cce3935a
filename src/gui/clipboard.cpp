#include "gui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "desktop/process.h"
#include "desktop/session.h"
#include "gui/background.h"

namespace tessarin::gui {

namespace {

Status run_copy_tool(const std::vector<std::string>& argv, const std::string& input) {
    auto ran = desktop::run_tool_with_input(argv, input, COPY_TOOL_LIMIT);
    if (!ran) return Status::failure(ran.error());
    if (!*ran) return Status::failure(argv[0] + " did not finish");
    return {};
}

}  // namespace

void set_selections(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

Status copy_clip(const Client& client, int64_t id) {
    auto content = client.clip_content(id);
    if (!content) return Status::failure(content.error());
    set_selections(QString::fromStdString(content->str()));
    return {};
}

void copy_clip_later(QObject* receiver, const Client& client, int64_t id, std::function<void(const Status&)> done) {
    static Generation copies;
    const uint64_t number = copies.next();
    run_in_background(
        receiver, [client, id] { return client.clip_content(id); },
        [number, done = std::move(done)](Result<SharedText> content) {
            if (!copies.is_current(number)) return;
            if (!content) return done(Status::failure(content.error()));
            set_selections(QString::fromStdString(content->str()));
            done({});
        });
}

UnfocusedCopy UnfocusedCopy::for_session() { return UnfocusedCopy{desktop::is_wayland_session(), {}}; }

Status copy_clip(const Client& client, int64_t id, const UnfocusedCopy& route) {
    if (!route.wayland) return copy_clip(client, id);
    auto content = client.clip_content(id);
    if (!content) return Status::failure(content.error());
    const CopyTool& run = route.run ? route.run : CopyTool(run_copy_tool);
    // The text as stored, byte for byte: no trailing line break is added.
    // A given type: guessed from the content, a script would be offered as one.
    Status done = run({"wl-copy", "--type", "text/plain"}, content->str());
    if (done) done = run({"wl-copy", "--primary", "--type", "text/plain"}, content->str());
    return done;
}

}  // namespace tessarin::gui
