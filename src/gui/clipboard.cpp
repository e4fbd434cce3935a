#include "gui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "desktop/process.h"
#include "desktop/session.h"
#include "gui/background.h"
#include "gui/content_types.h"

namespace tessarin::gui {

namespace {

Status run_copy_tool(const std::vector<std::string>& argv, const std::string& input) {
    auto ran = desktop::run_tool_with_input(argv, input, COPY_TOOL_LIMIT);
    if (!ran) return Status::failure(ran.error());
    if (!*ran) return Status::failure(argv[0] + " did not finish");
    return {};
}

// What the pool thread hands back: the content to set here, or the tools' outcome.
struct CopyRead {
    Result<SharedText> content;
    bool set_by_tools = false;
};

}  // namespace

void set_selections(const ContentView& view, const SharedText& content) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(view.mime_data(content).release(), QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setMimeData(view.mime_data(content).release(), QClipboard::Selection);
}

void copy_clip_later(QObject* receiver, const Client& client, int64_t id,
                     const std::optional<std::string>& content_type, std::function<void(const Status&)> done,
                     const UnfocusedCopy& route) {
    static Generation copies;
    const uint64_t number = copies.next();
    const ContentView& view = content_type_view(content_type);
    run_in_background(
        receiver,
        [client, id, route, mime = view.tool_mime_type()] {
            CopyRead read{client.clip_content(id)};
            if (!read.content || !route.wayland) return read;
            const CopyTool& run = route.run ? route.run : CopyTool(run_copy_tool);
            // The text as stored, byte for byte: no trailing line break is added.
            // A given type: guessed from the content, a script would be offered as one.
            Status set = run({"wl-copy", "--type", mime}, read.content->str());
            if (set) set = run({"wl-copy", "--primary", "--type", mime}, read.content->str());
            if (!set) read.content = Result<SharedText>::failure(set.error());
            read.set_by_tools = true;
            return read;
        },
        [number, &view, receiver, client, id, done = std::move(done)](CopyRead read) {
            if (!copies.is_current(number)) return;
            if (!read.content) return done(Status::failure(read.content.error()));
            if (!read.set_by_tools) set_selections(view, *read.content);
            // Every copy back is a use; a lost one costs only the picker's order.
            run_in_order(receiver, [client, id] { return client.mark_used(id); }, [](const Status&) {});
            done({});
        });
}

UnfocusedCopy UnfocusedCopy::for_session() { return UnfocusedCopy{desktop::is_wayland_session(), {}}; }

}  // namespace tessarin::gui
