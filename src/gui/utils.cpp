/*
 * Turns a record's ISO timestamp into a relative age or a date and time, and passes the last-used
 * tag to and from the client. Both timestamp paths share one strict parser that yields
 * microseconds since the epoch or nothing. The age path reports an unreadable text as a failed
 * Result, which the throwing variant turns into an exception.
 */
#include "gui/utils.h"

#include <QDate>

namespace tessarin::gui {

namespace {

// A cursor over the text; every reader consumes only on success.
struct Scanner {
    // A reference, so the text must outlive the scanner.
    const std::string& s;
    size_t i = 0;

    bool done() const { return i == s.size(); }
    bool take(char c) {
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    // Reads exactly `count` digits; on failure both the position and `out` stay as they were,
    // which lets callers try optional parts. `i` never passes the end, so the subtraction can't
    // wrap.
    bool digits(size_t count, int& out) {
        if (s.size() - i < count) return false;
        int v = 0;
        for (size_t k = 0; k < count; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += count;
        out = v;
        return true;
    }
};

constexpr int64_t US_PER_SECOND = 1'000'000;

// Microseconds since the epoch of the text's date and time of day, read as UTC.
// Accepts YYYY-MM-DD, optionally followed by T or a blank, HH:MM[:SS[.fraction]]
// and Z or an offset (±HH, ±HHMM, ±HH:MM), which is checked and then ignored.
std::optional<int64_t> parse_utc_micros(const std::string& text) {
    Scanner in{text};
    int year = 0, month = 0, day = 0;
    if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
        !in.digits(2, day))
        return std::nullopt;
    const QDate date(year, month, day);
    // QDate refuses days the calendar lacks, such as 2023-02-29.
    if (!date.isValid() || year < 1) return std::nullopt;

    // A date alone keeps these zeros and so means midnight.
    int hour = 0, minute = 0, second = 0;
    int64_t fraction_us = 0;
    if (!in.done()) {
        if (!in.take('T') && !in.take(' ')) return std::nullopt;
        if (!in.digits(2, hour) || !in.take(':') || !in.digits(2, minute)) return std::nullopt;
        if (in.take(':')) {
            if (!in.digits(2, second)) return std::nullopt;
            if (in.take('.') || in.take(',')) {
                // Each digit weighs a tenth of the one before: ".25" gives 2 * 100000 + 5 * 10000
                // = 250000. From the seventh digit on the scale is 0, so further digits are
                // consumed without effect.
                int64_t scale = US_PER_SECOND / 10;
                size_t count = 0;
                int d = 0;
                while (in.digits(1, d)) {
                    fraction_us += d * scale;
                    scale /= 10;
                    ++count;
                }
                if (count == 0) return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (!in.take('Z')) {
            if (in.take('+') || in.take('-')) {
                int oh = 0, om = 0;
                if (!in.digits(2, oh)) return std::nullopt;
                if (in.take(':')) {
                    if (!in.digits(2, om)) return std::nullopt;
                } else {
                    // The minutes are optional without a colon, so the result is ignored: "+05"
                    // leaves `om` at 0. A single stray digit, as in "+053", stays unread and fails
                    // the end check below.
                    in.digits(2, om);
                }
                if (oh > 23 || om > 59) return std::nullopt;
            }
        }
    }
    if (!in.done()) return std::nullopt;

    static const qint64 epoch_day = QDate(1970, 1, 1).toJulianDay();
    const int64_t days = date.toJulianDay() - epoch_day;
    // For 1970-01-02T00:01:00.5 this is 1 * 86400 + 60 = 86460 seconds, and the result 86460500000
    // microseconds.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return seconds * US_PER_SECOND + fraction_us;
}

}  // namespace

Result<QString> try_format_timestamp(const std::string& iso, const QDateTime& now_utc) {
    const auto then = parse_utc_micros(iso);
    if (!then) return Result<QString>::failure("Invalid isoformat string: '" + iso + "'");
    const int64_t age_us = now_utc.toMSecsSinceEpoch() * 1000 - *then;
    // A timestamp ahead of `now_utc` becomes -1 and so reads "just now".
    const int64_t age = age_us < 0 ? -1 : age_us / US_PER_SECOND;  // whole seconds, fraction dropped
    if (age < 60) return QStringLiteral("just now");
    // Divisions round down: 3599 seconds give "59 min ago", 3600 give "1 hr ago".
    if (age < 3600) return QStringLiteral("%1 min ago").arg(age / 60);
    if (age < 86400) return QStringLiteral("%1 hr ago").arg(age / 3600);
    return QStringLiteral("%1 days ago").arg(age / 86400);
}

std::optional<QDateTime> parse_timestamp(const std::string& iso) {
    const auto micros = parse_utc_micros(iso);
    if (!micros) return std::nullopt;
    // Digits below a millisecond are dropped here, as QDateTime holds none.
    return QDateTime::fromMSecsSinceEpoch(*micros / 1000, Qt::UTC);
}

QString format_timestamp(const std::string& iso, const QDateTime& now_utc) {
    auto text = try_format_timestamp(iso, now_utc);
    if (!text) throw TimestampError(text.error());
    return *text;
}

std::optional<int64_t> get_last_tag(const Client& client) {
    return client.get_last_tag(INTERFACE_TIMEOUT);
}

void save_last_tag(const Client& client, int64_t tag_id) {
    client.save_last_tag(tag_id, INTERFACE_TIMEOUT);
}

}  // namespace tessarin::gui
