/*
 * Claims the primary selection on an X display and serves conversion requests from a background
 * thread until the object is destroyed. The constructor does all the setup and starts serve()
 * last; serve() passes selection requests to answer() and property changes to next_piece(). Data
 * that fits goes into the requestor's property at once, while larger data is only announced there
 * and then follows piece by piece, with the progress kept in transfer_. There is a single
 * transfer_, so one large transfer runs at a time. The destructor wakes the thread through an
 * eventfd and joins it before releasing what it uses.
 */
#pragma once

// An X11 owner of the primary selection for tests: offers the formats it is
// given, hands large ones over in INCR pieces, or never answers at all.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::testing {

class SelectionOwner {
public:
    struct Offer {
        std::string target;  // "UTF8_STRING", "STRING", "image/png", ...
        std::string data;
    };
    struct Options {
        bool answers = true;       // false: requests are never answered
        bool lists_targets = true; // false: TARGETS is refused (older programs)
        std::string wm_class;      // "instance\0Class" is set when not empty
        size_t piece = 256 * 1024; // larger data goes in INCR pieces of this size
    };

    SelectionOwner(const std::string& display, std::vector<Offer> offers, Options options)
        : offers_(std::move(offers)), options_(std::move(options)) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        if (!options_.wm_class.empty()) {
            // WM_CLASS holds two strings, each ended by a NUL. The same name is used for both:
            // "app" becomes "app\0app\0", 8 bytes.
            const std::string value = options_.wm_class + '\0' + options_.wm_class + '\0';
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<uint32_t>(value.size()), value.data());
        }
        targets_ = atom("TARGETS");
        incr_ = atom("INCR");
        // Stores pointers into offers_. They stay valid because that vector is const and the class
        // cannot be copied. If two offers name the same target, the later one wins.
        for (const auto& o : offers_) offered_[atom(o.target)] = &o;
        xcb_set_selection_owner(conn_, window_, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
        // Owned once the server has handled it.
        std::free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, XCB_ATOM_PRIMARY), nullptr));
        // Has to exist before the thread starts, since serve() polls it.
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~SelectionOwner() {
        // Makes stop_ readable, which ends the poll in serve(). The join comes before closing the
        // descriptor and the connection because the thread uses both.
        uint64_t one = 1;
        ssize_t ignored = ::write(stop_, &one, sizeof one);
        (void)ignored;
        thread_.join();
        ::close(stop_);
        xcb_disconnect(conn_);
    }
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    uint32_t window() const { return window_; }
    int requests() const { return requests_; }

private:
    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    }

    // Tells the requestor that its request is done; a property of XCB_ATOM_NONE means refused.
    // Data must be written to the property before this call, so that it is there when the event
    // arrives.
    void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = req.time;
        n.requestor = req.requestor;
        n.selection = req.selection;
        n.target = req.target;
        n.property = property;
        xcb_send_event(conn_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(conn_);
    }

    void answer(const xcb_selection_request_event_t& req) {
        // Counted before any early return, so a test can see that an owner that never answers was
        // asked. TARGETS counts too: asking for the list and then for one format makes 2.
        ++requests_;
        if (!options_.answers) return;
        // Older requestors may leave the property empty; by convention the target's atom then
        // serves as its name.
        const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
        if (req.target == targets_) {
            if (!options_.lists_targets) return notify(req, XCB_ATOM_NONE);
            std::vector<xcb_atom_t> list = {targets_};
            for (const auto& [a, o] : offered_) list.push_back(a);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(list.size()), list.data());
            return notify(req, property);
        }
        auto it = offered_.find(req.target);
        if (it == offered_.end()) return notify(req, XCB_ATOM_NONE);
        const std::string& data = it->second->data;
        if (data.size() <= options_.piece) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                                static_cast<uint32_t>(data.size()), data.data());
            return notify(req, property);
        }
        // INCR: the requestor's deletions of the property ask for each piece.
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the announcement goes out, so the first deletion cannot be missed. Event
        // masks are kept per client, so the requestor's own selection of events is unaffected.
        xcb_change_window_attributes(conn_, req.requestor, XCB_CW_EVENT_MASK, &events);
        const auto size = static_cast<uint32_t>(data.size());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req.requestor, property, incr_, 32, 1, &size);
        transfer_ = {req.requestor, property, req.target, &data, 0, true};
        notify(req, property);
    }

    void next_piece(const xcb_property_notify_event_t& e) {
        // Our own writes to the property are reported here as well; only a deletion, which says
        // that the requestor has taken the piece, may trigger the next one.
        if (!transfer_.active || e.window != transfer_.requestor || e.atom != transfer_.property ||
            e.state != XCB_PROPERTY_DELETE)
            return;
        // With a piece of 4 and 10 bytes of data, successive deletions yield 4, 4, 2 and then 0
        // bytes.
        const size_t n = std::min(options_.piece, transfer_.data->size() - transfer_.sent);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, transfer_.requestor, transfer_.property, transfer_.type, 8,
                            static_cast<uint32_t>(n), transfer_.data->data() + transfer_.sent);
        transfer_.sent += n;
        if (n == 0) transfer_.active = false;  // the empty piece ends it
        xcb_flush(conn_);
    }

    void serve() {
        const int fd = xcb_get_file_descriptor(conn_);
        for (;;) {
            // Empties the queue before polling: xcb may already have read events off the socket
            // while waiting for a reply, and poll() would not report those.
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                // The top bit only marks events sent by another client, so it is masked off before
                // comparing types.
                const uint8_t type = e->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
                if (type == XCB_PROPERTY_NOTIFY) next_piece(*reinterpret_cast<xcb_property_notify_event_t*>(e));
                std::free(e);
            }
            // A lost connection has to end the loop, or poll() would keep returning at once.
            if (xcb_connection_has_error(conn_)) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) return;
        }
    }

    struct Transfer {
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0, type = 0;
        const std::string* data = nullptr;
        size_t sent = 0;
        bool active = false;
    };

    const std::vector<Offer> offers_;
    const Options options_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t targets_ = 0, incr_ = 0;
    std::map<xcb_atom_t, const Offer*> offered_;
    // Touched by the serving thread only, so it needs no lock, unlike requests_, which tests read
    // from theirs.
    Transfer transfer_;
    std::atomic<int> requests_{0};
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace tessarin::testing
