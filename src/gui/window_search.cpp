// The top bar's search box and date filter, and the routing of the sidebar's
// tag choice to the feed.

#include "gui/window.h"

#include <QCalendarWidget>
#include <QDate>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "gui/clip_feed.h"
#include "gui/palette.h"
#include "gui/tag_sidebar.h"

namespace tessarin::gui {

namespace {

// Each change of the text restarts the wait, so three letters typed 100 ms apart make one search,
// 300 ms after the last letter and 500 ms after the first.
constexpr int SEARCH_DEBOUNCE_MS = 300;
// How far before today the From field starts: on the 15th the fields read the 8th and the 15th.
constexpr int DATE_RANGE_DAYS = 7;

// Like the other style functions here, this builds its sheet once, on the first call, and returns
// a reference that stays valid afterwards. The colours are therefore those the palette gave at
// that first call.
const QString& search_box_style() {
    static const QString s = palette::themed("QLineEdit { background: @canvas; color: @text; border: 1px solid @line;"
        " border-radius: 6px; padding: 6px 10px; font-size: 12px; }"
        "QLineEdit:focus { border-color: @accent; }");
    return s;
}

// The first call builds both looks, whichever is asked for. They share border width, radius and
// font size, so toggling changes colours without shifting the button's text.
const QString& date_toggle_style(bool on) {
    static const QString off_look = palette::themed("QPushButton { background: @line; border: 1px solid @line; border-radius: 6px;"
        " color: @muted; font-size: 11px; }"
        "QPushButton:hover { border-color: @accent; color: @text; }");
    static const QString on_look = palette::themed("QPushButton { background: @accent_fill; border: 1px solid @accent; border-radius: 6px;"
        " color: @accent; font-size: 11px; }");
    return on ? on_look : off_look;
}

const QString& indicator_style() {
    static const QString s = palette::themed("QLabel { color: @accent; font-size: 11px; }");
    return s;
}

const QString& date_label_style() {
    static const QString s = palette::themed("QLabel { color: @muted; font-size: 11px; }");
    return s;
}

const QString& date_edit_style() {
    static const QString s = palette::themed("QDateEdit { background: @canvas; color: @text; border: 1px solid @line;"
        " border-radius: 6px; padding: 4px 8px; font-size: 11px; }"
        "QDateEdit:focus { border-color: @accent; }"
        "QDateEdit::drop-down { border: none; width: 16px; subcontrol-origin: padding;"
        " subcontrol-position: center right; }"
        // A styled drop-down loses the style's own arrow: ours stands in for it.
        "QDateEdit::down-arrow { image: url(:/tessarin/down-arrow.xpm); width: 9px; height: 5px; }"
        // The calendar pop-up takes the top bar's dark background like every
        // widget in the bar; without its own text colour the days are dark on dark.
        "QCalendarWidget QAbstractItemView:enabled { color: @text;"
        " alternate-background-color: @hover; selection-background-color: @accent;"
        " selection-color: @on_accent; }");
    return s;
}

// The pop-up floats over the panes: a frame sets it apart from them.
const QString& calendar_style() {
    static const QString s = palette::themed("QCalendarWidget { border: 1px solid @line; }");
    return s;
}

// Call this only after setCalendarPopup(true): without it calendarWidget() returns null, and the
// lines below use the pointer unchecked.
void frame_calendar(QDateEdit* edit) {
    QCalendarWidget* calendar = edit->calendarWidget();
    calendar->setObjectName(QStringLiteral("date_calendar"));
    // Without this attribute a plain widget may not paint the border its style sheet asks for.
    calendar->setAttribute(Qt::WA_StyledBackground, true);
    // One pixel on each side keeps the calendar's inner widgets off the 1px border, which they
    // would otherwise cover.
    calendar->setContentsMargins(1, 1, 1, 1);
    calendar->setStyleSheet(calendar_style());
}

const QString& clear_btn_style() {
    static const QString s = palette::themed("QPushButton { background: transparent; border: 1px solid @line; border-radius: 6px;"
        " color: @muted; padding: 4px 8px; font-size: 11px; }"
        "QPushButton:hover { color: @text; border-color: @muted; }");
    return s;
}

QString placeholder_for(SearchMode mode) {
    switch (mode) {
        case SearchMode::Clips: return QStringLiteral("Search clips...");
        case SearchMode::Tags: return QStringLiteral("Search tags...");
        // Leaves the switch for the shared return below, so the function has a result for every
        // value, and the idle hint is what any mode without a text of its own gets.
        case SearchMode::None: break;
    }
    return QStringLiteral("Press Ctrl+S to search...");
}

QString wire_date(const QDate& date) { return date.toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace

// The layout must already be installed on the bar, because the bar is taken from it as the parent
// of the widgets. This has to run before setup_search_timer, which connects to search_box.
void TessarinWindow::build_search_widgets(QHBoxLayout* top_layout) {
    QWidget* bar = top_layout->parentWidget();
    search_box = new QLineEdit(bar);
    search_box->setObjectName(QStringLiteral("search_box"));
    search_box->setFixedWidth(400);
    search_box->setPlaceholderText(placeholder_for(SearchMode::None));
    search_box->setStyleSheet(search_box_style());

    date_toggle_btn = new QPushButton(QStringLiteral("Date"), bar);
    date_toggle_btn->setObjectName(QStringLiteral("date_toggle_btn"));
    date_toggle_btn->setFixedSize(48, 32);
    date_toggle_btn->setToolTip(QStringLiteral("Toggle date filter (Ctrl+D)"));
    date_toggle_btn->setStyleSheet(date_toggle_style(false));

    filter_indicator = new QLabel(QStringLiteral("* Date filter active"), bar);
    filter_indicator->setObjectName(QStringLiteral("filter_indicator"));
    filter_indicator->setStyleSheet(indicator_style());
    // Hidden by hand, as is the date row below: apply_date_filter does not run while the window is
    // built, and the filter starts switched off.
    filter_indicator->hide();

    // One container for the labels, both date fields and the Clear button, so that
    // apply_date_filter shows or hides them with a single call.
    date_row = new QWidget(bar);
    date_row->setObjectName(QStringLiteral("date_row"));
    auto* row_layout = new QHBoxLayout(date_row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(6);
    auto* from_label = new QLabel(QStringLiteral("From:"), date_row);
    from_label->setStyleSheet(date_label_style());
    from_date = new QDateEdit(date_row);
    from_date->setObjectName(QStringLiteral("from_date"));
    from_date->setCalendarPopup(true);
    from_date->setStyleSheet(date_edit_style());
    frame_calendar(from_date);
    auto* to_label = new QLabel(QStringLiteral("To:"), date_row);
    to_label->setStyleSheet(date_label_style());
    to_date = new QDateEdit(date_row);
    to_date->setObjectName(QStringLiteral("to_date"));
    to_date->setCalendarPopup(true);
    to_date->setStyleSheet(date_edit_style());
    frame_calendar(to_date);
    auto* clear_btn = new QPushButton(QStringLiteral("Clear"), date_row);
    clear_btn->setObjectName(QStringLiteral("clear_date_btn"));
    clear_btn->setStyleSheet(clear_btn_style());
    row_layout->addWidget(from_label);
    row_layout->addWidget(from_date);
    row_layout->addWidget(to_label);
    row_layout->addWidget(to_date);
    row_layout->addWidget(clear_btn);
    date_row->hide();

    // The dates are set before dateChanged is connected, so building runs no search.
    const QDate today = QDate::currentDate();
    from_date->setDate(today.addDays(-DATE_RANGE_DAYS));
    to_date->setDate(today);

    connect(date_toggle_btn, &QPushButton::clicked, this, &TessarinWindow::toggle_date_filter);
    // dateChanged also fires when code sets a new date, so clear_date_filter reaches
    // on_date_changed through these two connections as well.
    connect(from_date, &QDateEdit::dateChanged, this, &TessarinWindow::on_date_changed);
    connect(to_date, &QDateEdit::dateChanged, this, &TessarinWindow::on_date_changed);
    connect(clear_btn, &QPushButton::clicked, this, &TessarinWindow::clear_date_filter);

    top_layout->addWidget(search_box);
    top_layout->addWidget(date_toggle_btn);
    top_layout->addWidget(filter_indicator);
    top_layout->addWidget(date_row);
}

void TessarinWindow::setup_search_timer() {
    search_timer = new QTimer(this);
    search_timer->setObjectName(QStringLiteral("search_timer"));
    // Without single shot the search would repeat every 300 ms once the first letter was typed.
    search_timer->setSingleShot(true);
    search_timer->setInterval(SEARCH_DEBOUNCE_MS);
    connect(search_timer, &QTimer::timeout, this, &TessarinWindow::do_search);
    // The empty qOverload picks the start() that takes no argument and uses the interval set
    // above. Starting a running timer begins its wait again, which is what makes this a debounce.
    connect(search_box, &QLineEdit::textChanged, search_timer, qOverload<>(&QTimer::start));
}

// From no mode the first press gives clips, the next tags, the next clips again. It never goes
// back to no mode; clear_search does that.
void TessarinWindow::cycle_search_mode() {
    if (search_mode == SearchMode::Clips) {
        search_mode = SearchMode::Tags;
        search_box->setPlaceholderText(placeholder_for(search_mode));
        tag_sidebar->set_highlighted(true);
        clip_feed->set_highlighted(false);
    } else {
        search_mode = SearchMode::Clips;
        search_box->setPlaceholderText(placeholder_for(search_mode));
        clip_feed->set_highlighted(true);
        tag_sidebar->set_highlighted(false);
    }
    search_box->setFocus();
    // Clearing a box that held text restarts the debounce, so the new mode
    // searches with empty text; an empty box stays as it is.
    search_box->clear();
}

void TessarinWindow::clear_search() {
    search_mode = SearchMode::None;
    // Clearing a box that held text starts the debounce too. If the mode is still None when it
    // ends, do_search does nothing, so the feed is refreshed by the direct call at the end
    // instead.
    search_box->clear();
    search_box->setPlaceholderText(placeholder_for(search_mode));
    search_box->clearFocus();
    clip_feed->set_highlighted(false);
    tag_sidebar->set_highlighted(false);
    tag_sidebar->clear_filter();
    end_triage();
    // Without search text; the tag and the date range stay.
    clip_feed->search();
}

// Either both ends are set or neither is. With the filter on and the fields at 3 and 10 March
// 2025, the result is "2025-03-03" and "2025-03-10".
std::pair<std::optional<QString>, std::optional<QString>> TessarinWindow::date_range() const {
    if (!date_filter_active) return {};
    return {wire_date(from_date->date()), wire_date(to_date->date())};
}

// Runs when the debounce ends, and directly from apply_date_filter in clips mode.
void TessarinWindow::do_search() {
    const QString text = search_box->text().trimmed();
    switch (search_mode) {
        case SearchMode::Clips: {
            const auto [after, before] = date_range();
            std::optional<QString> search;
            // A box holding only spaces is empty after trimming, so it means no text filter rather
            // than a search for an empty string.
            if (!text.isEmpty()) search = text;
            // Starts from a copy of the feed's present filter so that the chosen tag survives;
            // only the text and the dates are replaced.
            FeedFilter filter = clip_feed->filter();
            filter.search = search;
            filter.after = after;
            filter.before = before;
            clip_feed->set_filter(std::move(filter));
            break;
        }
        // The date range plays no part here: tags are narrowed by text alone.
        case SearchMode::Tags:
            tag_sidebar->filter_tags(text);
            break;
        case SearchMode::None:
            break;
    }
}

// "* Date filter active" shows exactly while the feed is filtered by the range,
// so the feed follows every change of the filter in every mode: in "clips" by a
// search with the box's text, otherwise keeping the feed's search text and tag.
void TessarinWindow::apply_date_filter() {
    date_row->setVisible(date_filter_active);
    filter_indicator->setVisible(date_filter_active);
    date_toggle_btn->setStyleSheet(date_toggle_style(date_filter_active));
    // Going through do_search also picks up text typed so recently that its debounce has not
    // ended.
    if (search_mode == SearchMode::Clips) {
        do_search();
        return;
    }
    const auto [after, before] = date_range();
    clip_feed->set_date_range(after, before);
}

// Switching off this way keeps the chosen dates in the fields for the next time, whereas
// clear_date_filter sets them back to the default range.
void TessarinWindow::toggle_date_filter() {
    date_filter_active = !date_filter_active;
    apply_date_filter();
}

void TessarinWindow::clear_date_filter() {
    // Each real date change reloads at once while the filter is still on; the
    // last reload below is the one without dates.
    const QDate today = QDate::currentDate();
    // setDate signals only a real change. If both fields differ from the defaults,
    // apply_date_filter runs three times in all; if neither does, it runs once, from the last
    // line.
    from_date->setDate(today.addDays(-DATE_RANGE_DAYS));
    to_date->setDate(today);
    // Must come before the call below, which reads the flag for both the widgets' visibility and
    // the range.
    date_filter_active = false;
    apply_date_filter();
}

// With the filter off, a new date just stays in its field until date_range reads it. With it on,
// the feed follows at once, without the debounce that typed text gets.
void TessarinWindow::on_date_changed() {
    if (date_filter_active) apply_date_filter();
}

// The search mode, the box and the date fields are left alone, and a later search in clips mode
// keeps the tag set here.
void TessarinWindow::on_tag_selected(int tag_id) {
    clip_feed->set_feed_highlighted(false);
    clip_feed->set_inbox_highlighted(false);
    clip_feed->set_tag(tag_id);
}

void TessarinWindow::on_tag_deselected() {
    clip_feed->set_feed_highlighted(false);
    clip_feed->set_inbox_highlighted(false);
    clip_feed->clear_tag();
}

}  // namespace tessarin::gui
