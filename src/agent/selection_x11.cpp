// The X11 selection reader: ICCCM conversions on a window of our own, XFixes
// for the owner's changes, X-Resource to name an owner that does not answer.

#include "agent/selection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent/last_capture.h"

namespace tessarin::agent {

namespace {

using Clock = std::chrono::steady_clock;

// XCB hands out replies and events allocated with malloc, so they must be released with free, not
// delete.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

const char* const ATOM_NAMES[] = {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "INCR",
                                  "TESSARIN_SELECTION", "_NET_WM_PID"};
// These values index ATOM_NAMES and Impl::atoms, so both lists must keep the same order;
// ATOM_COUNT stays last as the array size.
enum AtomIndex { TARGETS, UTF8_STRING, TEXT_PLAIN_UTF8, INCR, OUR_PROPERTY, NET_WM_PID, ATOM_COUNT };

// Largest property asked for at once, in 32-bit units: the owner decides the
// real size (a whole small selection, or one piece of a large one).
constexpr uint32_t WHOLE_PROPERTY = 0x3fffffff;

std::string process_name(uint32_t pid) {
    // 0 is what pid_of returns for an unknown process. A process that has ended leaves the stream
    // unopened and the name empty as well.
    if (pid == 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative time-out as "wait for ever". Less than a whole
    // millisecond left counts as none.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Holds the connection and all that depends on it. Where both locks are needed, `mutex` is taken
// first and followed_mutex inside it, as note() and stamp_of() do when called during a read;
// taking them the other way round could deadlock.
struct X11SelectionReader::Impl {
    std::string display;
    Limits limits;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_window_t watcher = XCB_WINDOW_NONE;  // XFixes events come to it
    xcb_atom_t atoms[ATOM_COUNT] = {};
    uint8_t xfixes_event = 0;  // 0: no XFixes
    bool has_res = false;
    std::unordered_map<xcb_atom_t, std::string> atom_names;

    // Everything that talks on the connection holds this: events are taken
    // off it by one thread at a time.
    std::mutex mutex;
    // The owner and time as XFixes last reported them; its own lock, so that
    // news_since() never waits for a read.
    mutable std::mutex followed_mutex;
    // Empty until an XFixes event or an answered owner request fills it, which news_since()
    // reports as unknown.
    std::optional<SelectionStamp> followed;
    // An eventfd that the destructor writes to, to get the following thread out of its endless
    // poll.
    int stop_fd = -1;
    std::thread following;

    ~Impl() {
        if (following.joinable()) {
            uint64_t one = 1;
            ssize_t ignored = ::write(stop_fd, &one, sizeof one);
            (void)ignored;
            // The thread uses both the connection and stop_fd, so it must have ended before either
            // is closed.
            following.join();
        }
        if (stop_fd >= 0) ::close(stop_fd);
        if (conn) xcb_disconnect(conn);
    }

    // An event that is not the awaited one: XFixes news is kept, the rest
    // (answers to a read that gave up) is dropped.
    void note(const xcb_generic_event_t* event) {
        // The top bit of response_type only marks events sent by another client, so it is masked
        // off. Extension events are numbered from a base the server assigns, hence the sum.
        if (xfixes_event == 0 || (event->response_type & 0x7f) != xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) return;
        const auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (e->selection != XCB_ATOM_PRIMARY) return;
        // A window destroyed or a client gone leaves the selection to nobody.
        const bool gone = e->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
        std::lock_guard lock(followed_mutex);
        followed = SelectionStamp{display, gone ? xcb_window_t{XCB_WINDOW_NONE} : e->owner, gone ? 0u : e->selection_timestamp};
    }

    // The owner as GetSelectionOwner answered, every earlier event noted: its
    // time when XFixes told it, and the owner kept for news_since() when
    // XFixes told nothing yet (the time then stays unknown).
    SelectionStamp stamp_of(xcb_window_t owner) {
        std::lock_guard lock(followed_mutex);
        // If XFixes told of owner 5 at time 900 and the server now answers 5, the time 900 is
        // kept. If it answers 7, the old time belongs to someone else and is replaced by 0.
        if (!followed || followed->owner != owner) followed = SelectionStamp{display, owner, 0};
        return *followed;
    }

    // Waits for the server's answer; null when the request failed or the connection is lost.
    XcbPtr<xcb_get_selection_owner_reply_t> ask_owner() {
        return XcbPtr<xcb_get_selection_owner_reply_t>(
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, XCB_ATOM_PRIMARY), nullptr));
    }

    // Looks only at events XCB has already taken in while reading replies, without reading the
    // socket. The caller must hold `mutex`.
    void drain_queued() {
        while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_queued_event(conn)}) note(e.get());
    }

    // Waits for an event that `wanted` accepts, noting the others, until the
    // deadline. Null on time-out or a lost connection.
    XcbPtr<xcb_generic_event_t> wait_for(const std::function<bool(const xcb_generic_event_t*)>& wanted,
                                         Clock::time_point deadline) {
        const int fd = xcb_get_file_descriptor(conn);
        for (;;) {
            // The queue is emptied before any sleep: XCB may have taken the event in along with an
            // earlier reply, and then poll on the descriptor would not wake for it.
            while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(conn)}) {
                if (wanted(e.get())) return e;
                note(e.get());
            }
            if (xcb_connection_has_error(conn)) return nullptr;
            const int left = remaining_ms(deadline);
            // Checked after the events, so one that has already arrived is still accepted when the
            // deadline has passed.
            if (left == 0) return nullptr;
            pollfd p{fd, POLLIN, 0};
            // An interrupting signal is no failure: the loop goes round and works out the
            // remaining time anew.
            if (::poll(&p, 1, left) < 0 && errno != EINTR) return nullptr;
        }
    }

    // Names of atoms, asked for all at once and kept: they never change.
    std::vector<std::string> names_of(const std::vector<xcb_atom_t>& list) {
        std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
        for (xcb_atom_t a : list)
            if (a != XCB_ATOM_NONE && !atom_names.count(a)) asked.emplace_back(a, xcb_get_atom_name(conn, a));
        // Collected only after all the requests are out, so a long list costs about one round trip
        // instead of one per atom.
        for (auto& [atom, cookie] : asked) {
            XcbPtr<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn, cookie, nullptr));
            // A failed lookup is stored as an empty name. It is then not asked for again and is
            // left out of the result below.
            atom_names[atom] = r ? std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()))
                                 : std::string();
        }
        std::vector<std::string> names;
        for (xcb_atom_t a : list)
            if (auto it = atom_names.find(a); it != atom_names.end() && !it->second.empty()) names.push_back(it->second);
        return names;
    }

    // How a conversion ended and what it brought. read() uses `data` only after `done`; `refused`
    // lets it try another target, and the other ends make the whole read fail.
    struct Transfer {
        enum class End { done, refused, timed_out, too_large, lost } end = End::done;
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string data;
    };

    // One ICCCM conversion of PRIMARY to `target` on `window`, INCR included.
    Transfer convert(xcb_window_t window, xcb_atom_t target, Clock::time_point whole_deadline) {
        Transfer t;
        const xcb_atom_t property = atoms[OUR_PROPERTY];
        xcb_convert_selection(conn, window, XCB_ATOM_PRIMARY, target, property, XCB_CURRENT_TIME);
        // XCB buffers requests, and wait_for only polls: unsent, the request would never reach the
        // owner and the wait would run out.
        xcb_flush(conn);
        // Each answer or piece gets the full limits.answer again, but never beyond the whole
        // deadline. With limits of 1 and 10 seconds, a wait begun at 9.5 seconds ends at 10.
        auto step_deadline = [&] { return std::min(Clock::now() + limits.answer, whole_deadline); };
        auto answer = wait_for(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                // The window belongs to a single read, so matching the requestor keeps out an
                // answer meant for an earlier one.
                return n->requestor == window && n->selection == XCB_ATOM_PRIMARY;
            },
            step_deadline());
        if (!answer) {
            t.end = xcb_connection_has_error(conn) ? Transfer::End::lost : Transfer::End::timed_out;
            return t;
        }
        // By ICCCM an owner that cannot convert to the target answers with no property.
        if (reinterpret_cast<xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE) {
            t.end = Transfer::End::refused;
            return t;
        }
        // Read and deleted at once; for INCR the deletion asks for the first piece.
        XcbPtr<xcb_get_property_reply_t> first(xcb_get_property_reply(
            conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, WHOLE_PROPERTY), nullptr));
        if (!first) {
            t.end = Transfer::End::lost;
            return t;
        }
        // Any other type means the property already holds the entire value. For INCR its content
        // is only a size hint, which is not used here.
        if (first->type != atoms[INCR]) {
            t.type = first->type;
            t.data.assign(static_cast<const char*>(xcb_get_property_value(first.get())),
                          static_cast<size_t>(xcb_get_property_value_length(first.get())));
            // A selection of exactly max_bytes is still accepted.
            if (t.data.size() > limits.max_bytes) t.end = Transfer::End::too_large;
            return t;
        }
        // INCR: each piece is a new value of the property, read and deleted
        // in turn; an empty piece ends it.
        for (;;) {
            auto piece = wait_for(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    const auto* n = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    // Our own deletions raise PropertyNotify too, with another state, and must not
                    // pass for a piece. The event for the INCR property itself came before the
                    // SelectionNotify, so the first wait has already dropped it; taken here, it
                    // would lead to a read of a deleted property, which looks like the end.
                    return n->window == window && n->atom == property && n->state == XCB_PROPERTY_NEW_VALUE;
                },
                step_deadline());
            if (!piece) {
                t.end = xcb_connection_has_error(conn) ? Transfer::End::lost : Transfer::End::timed_out;
                return t;
            }
            XcbPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
                conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, WHOLE_PROPERTY),
                nullptr));
            if (!r) {
                t.end = Transfer::End::lost;
                return t;
            }
            const auto length = static_cast<size_t>(xcb_get_property_value_length(r.get()));
            // The end is still `done` here, with all the pieces gathered. Reading the empty piece
            // has also deleted it, which tells the owner that the transfer is over.
            if (length == 0) return t;
            t.type = r->type;
            // Checked before appending, so the gathered data never grows past the limit.
            if (t.data.size() + length > limits.max_bytes) {
                t.end = Transfer::End::too_large;
                return t;
            }
            t.data.append(static_cast<const char*>(xcb_get_property_value(r.get())), length);
        }
    }

    std::optional<uint32_t> property32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        XcbPtr<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, type, 0, 1), nullptr));
        // When the property has another type than the one asked for, the server sends no value, so
        // the length check covers that case too.
        if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
        uint32_t value;
        std::memcpy(&value, xcb_get_property_value(r.get()), sizeof value);
        return value;
    }

    // Tries the sources from the most to the least telling: the window's class, its instance name,
    // the process named by _NET_WM_PID, and last the process the server knows. Empty when none
    // gives a name. The caller must hold `mutex`.
    std::string application_of(xcb_window_t window) {
        if (window == XCB_WINDOW_NONE) return {};
        // WM_CLASS is "instance\0class\0"; the class is the application's name.
        XcbPtr<xcb_get_property_reply_t> wm_class(xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (wm_class && wm_class->format == 8) {
            std::string value(static_cast<const char*>(xcb_get_property_value(wm_class.get())),
                              static_cast<size_t>(xcb_get_property_value_length(wm_class.get())));
            // "editor\0Editor\0" is cut into instance "editor" and class "Editor". Without any NUL
            // the whole value is the instance and the class stays empty.
            const size_t cut = value.find('\0');
            std::string instance = value.substr(0, cut);
            std::string klass = cut == std::string::npos ? std::string() : value.substr(cut + 1);
            if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
            if (!klass.empty()) return klass;
            if (!instance.empty()) return instance;
        }
        if (auto pid = property32(window, atoms[NET_WM_PID], XCB_ATOM_CARDINAL)) {
            if (std::string name = process_name(*pid); !name.empty()) return name;
        }
        // Selection owners are mostly hidden windows without either; the
        // server knows which process made them.
        return process_name(pid_of(window));
    }

    // The process that made `window`, from the X-Resource extension; 0 when
    // not known (another host, or no extension).
    uint32_t pid_of(xcb_window_t window) {
        if (!has_res || window == XCB_WINDOW_NONE) return 0;
        // Any resource identifies its client, so the owner's window is enough to ask for the
        // process behind it.
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        XcbPtr<xcb_res_query_client_ids_reply_t> ids(
            xcb_res_query_client_ids_reply(conn, xcb_res_query_client_ids(conn, 1, &spec), nullptr));
        if (!ids) return 0;
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            // The mask shows which kind of id an entry carries. The length is checked because an
            // entry without a value has nothing to read.
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                xcb_res_client_id_value_value_length(it.data) >= 1)
                return *xcb_res_client_id_value_value(it.data);
        }
        return 0;
    }

    std::string application_or_owner(xcb_window_t owner) {
        const std::string name = application_of(owner);
        return name.empty() ? std::string("the application that holds it") : name;
    }

    std::string did_not_answer(xcb_window_t owner) {
        const auto ms = limits.answer.count();
        // 1500 gives "1500 ms", 1000 gives "1 second" and 2000 gives "2 seconds".
        const std::string limit = ms % 1000 ? std::to_string(ms) + " ms"
                                            : std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
        return application_or_owner(owner) + " did not answer within " + limit;
    }

    // Finds the owner, asks it which targets it offers, then converts to the best text target it
    // does not refuse. The lock is held throughout, so the following thread cannot take the events
    // that convert() waits for. An unset text in the result means there was no text to be had, an
    // empty one that nobody holds the selection or that its text is empty.
    Result<Selection> read() {
        std::lock_guard lock(mutex);
        if (xcb_connection_has_error(conn)) return Result<Selection>::failure("lost the connection to the X display " + display);
        // Older events are noted first, so that stamp_of compares the server's answer with the
        // latest news.
        drain_queued();
        auto owner_reply = ask_owner();
        if (!owner_reply) return Result<Selection>::failure("lost the connection to the X display " + display);
        // Every XFixes event sent before the answer is queued by now.
        drain_queued();
        Selection s;
        s.stamp = stamp_of(owner_reply->owner);
        if (s.stamp.owner == XCB_WINDOW_NONE) {
            s.text = std::string();
            return s;
        }
        s.owner_pid = pid_of(s.stamp.owner);

        // A window for this read alone: a late answer to a read that gave up
        // goes to a window that no longer exists.
        const xcb_window_t window = xcb_generate_id(conn);
        // Without this mask the window would get no PropertyNotify, and an INCR transfer would
        // wait in vain for its pieces.
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &events);
        // Runs on every way out of the read. It is declared after the lock guard and so is
        // destroyed before it, while the connection is still ours.
        struct Destroy {
            Impl& impl;
            xcb_window_t window;
            ~Destroy() {
                xcb_destroy_window(impl.conn, window);
                xcb_flush(impl.conn);
                // Events XCB has already taken in no longer make the descriptor readable, so the
                // following thread would sleep on them until something else arrived.
                impl.drain_queued();
            }
        } destroy{*this, window};

        const auto whole_deadline = Clock::now() + limits.whole;
        // Gives the error for ends that stop the read, and nothing for `done` and `refused`, which
        // the callers below handle themselves.
        auto failed = [&](const Transfer& t) -> std::optional<Result<Selection>> {
            switch (t.end) {
                case Transfer::End::timed_out:
                    return Result<Selection>::failure(did_not_answer(s.stamp.owner));
                case Transfer::End::lost:
                    return Result<Selection>::failure("lost the connection to the X display " + display);
                case Transfer::End::too_large:
                    return Result<Selection>::failure("the selection is larger than " +
                                                      std::to_string(limits.max_bytes >> 20) + " MiB");
                default:
                    return std::nullopt;
            }
        };

        Transfer targets = convert(window, atoms[TARGETS], whole_deadline);
        if (auto f = failed(targets)) return *f;
        std::vector<xcb_atom_t> offered;
        if (targets.end == Transfer::End::done) {
            // The answer is an array of 32-bit atoms. The division drops an incomplete one at the
            // end: 22 bytes give 5 atoms.
            offered.resize(targets.data.size() / sizeof(xcb_atom_t));
            std::memcpy(offered.data(), targets.data.data(), offered.size() * sizeof(xcb_atom_t));
            s.targets = names_of(offered);
        }
        auto offers = [&](xcb_atom_t a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
        // An owner without TARGETS (older programs) is asked for text directly.
        std::vector<xcb_atom_t> tries;
        // In order of preference: the two UTF-8 targets come before STRING, which holds only
        // Latin-1. With no target list, UTF8_STRING and STRING are tried blind.
        for (xcb_atom_t a : {atoms[UTF8_STRING], atoms[TEXT_PLAIN_UTF8], xcb_atom_t{XCB_ATOM_STRING}})
            if (offered.empty() ? a != atoms[TEXT_PLAIN_UTF8] : offers(a)) tries.push_back(a);
        if (tries.empty()) return s;  // no text: s.text stays nullopt

        for (xcb_atom_t target : tries) {
            Transfer t = convert(window, target, whole_deadline);
            if (auto f = failed(t)) return *f;
            // An owner may list a target and still refuse it, so the next one gets its turn.
            if (t.end == Transfer::End::refused) continue;
            // The target asked for decides the decoding, not the type the owner put on the
            // property.
            s.text = target == XCB_ATOM_STRING ? decode_latin1_text(t.data) : decode_tool_text(t.data);
            return s;
        }
        // Listed but refused, or no TARGETS and no text either.
        if (!offered.empty())
            return Result<Selection>::failure(application_or_owner(s.stamp.owner) + " refused to hand over the text");
        return s;
    }

    // The following thread: notes XFixes events as they come, until stopped.
    void follow() {
        const int fd = xcb_get_file_descriptor(conn);
        for (;;) {
            {
                // Held only while events are taken off, not during the poll below, or read() could
                // never get its turn.
                std::lock_guard lock(mutex);
                while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(conn)}) note(e.get());
                // A lost connection ends the thread; a later read() meets the same error and
                // reports it.
                if (xcb_connection_has_error(conn)) return;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            // No time-out: only an event from the server, the destructor's write to stop_fd or a
            // signal ends the wait.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }
};

X11SelectionReader::X11SelectionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11SelectionReader::~X11SelectionReader() = default;

// Opens the connection, looks up atoms and extensions, and subscribes to owner changes. A missing
// extension is no failure: without XFixes the owner's times stay unknown, without X-Resource only
// the process lookup falls away.
Result<std::unique_ptr<X11SelectionReader>> X11SelectionReader::connect(std::string display, Limits limits) {
    using R = Result<std::unique_ptr<X11SelectionReader>>;
    if (display.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (!env || !*env) return R::failure("no X11 display to read the selection from (DISPLAY is not set)");
        display = env;
    }
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->limits = limits;
    int screen_number = 0;
    impl->conn = xcb_connect(display.c_str(), &screen_number);
    // xcb_connect returns a connection object even on failure. `impl` already owns it, so each
    // early return from here on disconnects it.
    if (xcb_connection_has_error(impl->conn)) return R::failure("cannot connect to the X display " + display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
    // The display string may name a screen, as in ":0.1". The roots come as a list that has to be
    // walked to that number.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return R::failure("the X display " + display + " has no screen " + std::to_string(screen_number));
    impl->root = it.data->root;

    // Every request first, then every answer: one round trip for all.
    xcb_intern_atom_cookie_t cookies[ATOM_COUNT];
    for (int i = 0; i < ATOM_COUNT; ++i)
        cookies[i] = xcb_intern_atom(impl->conn, 0, static_cast<uint16_t>(std::strlen(ATOM_NAMES[i])), ATOM_NAMES[i]);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(impl->conn, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(impl->conn, &xcb_res_id);
    std::optional<xcb_xfixes_query_version_cookie_t> xfixes_version;
    // XFixes expects a client to state its version before it makes other requests, so this query
    // must precede the subscription below.
    if (xfixes && xfixes->present) xfixes_version = xcb_xfixes_query_version(impl->conn, 5, 0);
    std::optional<xcb_res_query_version_cookie_t> res_version;
    if (res && res->present) res_version = xcb_res_query_version(impl->conn, 1, 2);
    for (int i = 0; i < ATOM_COUNT; ++i) {
        XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(impl->conn, cookies[i], nullptr));
        if (!r) return R::failure("lost the connection to the X display " + display);
        impl->atoms[i] = r->atom;
    }
    if (res_version) {
        XcbPtr<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(impl->conn, *res_version, nullptr));
        // Asking for a window's client process came with version 1.2, so an older server counts as
        // having no such extension.
        impl->has_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }

    impl->watcher = xcb_generate_id(impl->conn);
    xcb_create_window(impl->conn, 0, impl->watcher, impl->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (xfixes_version) {
        XcbPtr<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(impl->conn, *xfixes_version, nullptr));
        if (v && v->major_version >= 1) {
            // Set only once the version is confirmed. While it is 0, note() ignores every event
            // and watch() does nothing.
            impl->xfixes_event = xfixes->first_event;
            // The last two masks report an owner that vanishes without a successor; note() then
            // records that nobody holds the selection.
            xcb_xfixes_select_selection_input(impl->conn, impl->watcher, XCB_ATOM_PRIMARY,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    // Sends the subscription now, so that changes are reported from here on and not only after the
    // next request.
    xcb_flush(impl->conn);
    return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(impl)));
}

Result<Selection> X11SelectionReader::read() { return impl_->read(); }

void X11SelectionReader::watch() {
    // A second call does nothing while the first one's thread exists, and without XFixes there
    // would be no events to follow.
    if (impl_->following.joinable() || impl_->xfixes_event == 0) return;
    impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stop_fd < 0) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->drain_queued();
        // Records the present owner before the thread starts. XFixes reports only changes, so
        // news_since() would otherwise know nothing until the next one.
        if (auto owner = impl_->ask_owner()) {
            impl_->drain_queued();
            impl_->stamp_of(owner->owner);
        }
    }
    try {
        // The thread gets the bare pointer: the destructor of Impl joins it, so the object
        // outlives every use.
        impl_->following = std::thread([impl = impl_.get()] { impl->follow(); });
    } catch (const std::system_error&) {
        // No thread to spare: read() still learns the owner's changes.
    }
}

News X11SelectionReader::news_since(const std::optional<CaptureMark>& last) const {
    // Takes only followed_mutex, so it returns at once even while a read waits for a slow owner.
    std::lock_guard lock(impl_->followed_mutex);
    if (!impl_->followed) return News::unknown;
    return news_from_stamp(*impl_->followed, last);
}

std::string X11SelectionReader::application_of(uint32_t window) {
    // May wait for a read in progress. Code inside Impl that already holds this lock calls Impl's
    // own method instead, since the mutex cannot be taken twice by one thread.
    std::lock_guard lock(impl_->mutex);
    return impl_->application_of(window);
}

}  // namespace tessarin::agent
