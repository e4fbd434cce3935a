/*
 * Keeps a menu of the newest clips and copies the one chosen. The constructor fills the menu at
 * once; later refresh_soon() calls go through a single-shot timer to reload(), which rebuilds all
 * entries. Each entry holds its clip's id, and copy() reports the outcome through copied().
 */
#include "gui/recent_clips.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include "desktop/console.h"

namespace tessarin::gui {

RecentClips::RecentClips(Client client, UnfocusedCopy route, QObject* parent)
    : QObject(parent), client_(std::move(client)), route_(std::move(route)) {
    menu_ = new QMenu(QStringLiteral("Recent clips"));
    menu_->setObjectName(QStringLiteral("recent_clips_menu"));
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    refresh_timer_->setInterval(REFRESH_DELAY_MS);
    connect(refresh_timer_, &QTimer::timeout, this, &RecentClips::reload);
    reload();
}

// The menu was made without a parent, so nothing else in this class would delete it.
RecentClips::~RecentClips() { delete menu_; }

QString RecentClips::entry_text(const std::string& title) {
    const QString line = QString::fromStdString(title).simplified();
    // Counted in characters (code points), never cutting a surrogate pair.
    const auto points = line.toUcs4();
    // A title of exactly TITLE_CHARS characters stays whole; trimming avoids a space before the
    // ellipsis.
    QString text = points.size() > TITLE_CHARS
                       ? QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), TITLE_CHARS).trimmed() + QChar(0x2026)
                       : line;
    // A menu text takes & as its mnemonic marker.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Starting a running timer restarts it, so a burst of calls ends in one reload after the last.
void RecentClips::refresh_soon() { refresh_timer_->start(); }

void RecentClips::reload() {
    // This reload also serves a refresh that is still pending.
    refresh_timer_->stop();
    ClipQuery query;
    query.limit = COUNT;
    query.order = ClipQuery::Order::newest;
    query.content_limit = 0;  // titles only: a copy reads the content it needs
    auto page = client_.list_clips_page(query);
    menu_->clear();
    if (!page) {
        print_line("Recent clips load error: " + page.error());
        menu_->addAction(QStringLiteral("Could not load clips"))->setEnabled(false);
        return;
    }
    for (const Clip& clip : page->clips) {
        // Captured by value, since the page and its clips are gone when the entry is clicked.
        const qint64 id = clip.id;
        QAction* entry = menu_->addAction(entry_text(clip.title), this, [this, id] { copy(id); });
        entry->setData(id);
    }
    if (page->clips.empty()) menu_->addAction(QStringLiteral("No clips yet"))->setEnabled(false);
}

void RecentClips::copy(qint64 clip_id) {
    const Status done = copy_clip(client_, clip_id, route_);
    if (!done) print_line("Error copying clip: " + done.error());
    emit copied(clip_id, done.ok(), done ? QString() : QString::fromStdString(done.error()));
}

}  // namespace tessarin::gui
