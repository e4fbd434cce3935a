/*
 * Keeps merge state and displayed state in maps and makes writes to them reversible, so a test can
 * look at both a merge's result and its rollback. A write first saves the old entry as a closure
 * in undo_; commit drops the closures, rollback runs them. put_clip and put_tag have to come after
 * begin and before commit or rollback, while set_applied also works outside a transaction, where
 * nothing is saved. Views keep the tag uids they were given, and shown() resolves them through
 * group_of_ and groups_ when read, so a change to a tag needs no rewrite of the clips.
 */
#pragma once

// The merge's target kept in memory, as the store will keep it in SQLite:
// states, what is shown, the applied sequences, and one transaction at a time
// (undone on rollback).

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/merge.h"

namespace tessarin::sync::testing {

class MemoryTarget : public Target {
public:
    // A clip as shown, its tags resolved to the live tags' canonical uids.
    struct Shown {
        ClipView clip;
        // Runs in step with clip.tags: entry i is the name of the group whose uid is entry i
        // there.
        std::vector<std::string> tag_names;
        bool operator==(const Shown&) const = default;
    };

    void begin() override {
        if (open_) throw std::logic_error("nested transaction");
        open_ = true;
        undo_.clear();
    }
    void commit() override {
        open_ = false;
        undo_.clear();
        ++commits;
    }
    void rollback() override {
        // Newest first, because a key written twice has two closures. An absent key set to 5 and
        // then to 6 leaves "erase" and "set 5" in the log; backwards, 5 comes back first and the
        // erase then restores the absence.
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
        undo_.clear();
        open_ = false;
        ++rollbacks;
    }

    int64_t applied(const std::string& device) override {
        auto it = applied_.find(device);
        return it == applied_.end() ? 0 : it->second;
    }
    void set_applied(const std::string& device, int64_t seq) override {
        remember(applied_, device);
        applied_[device] = seq;
    }

    std::optional<ClipState> clip(const std::string& uid) override {
        auto it = clips_.find(uid);
        if (it == clips_.end()) return std::nullopt;
        return it->second;
    }
    void put_clip(const ClipState& state, const std::optional<ClipView>& view) override {
        require_open();
        // With fail_after at 3, three calls go through and the fourth throws before touching a
        // map. The counter then stands at -1, so later calls work again without a reset.
        if (fail_after >= 0 && fail_after-- == 0) throw std::runtime_error("disk full");
        remember(clips_, state.uid);
        clips_[state.uid] = state;
        // A clip shows under its own uid or, deleted, under its recovered one.
        for (const std::string& uid : {state.uid, state.uid + std::string(RECOVERED_SUFFIX)}) {
            // Both keys are cleared before the new view is stored, so a clip that moves to its
            // recovered uid is not shown twice, and one without a view vanishes while its state
            // stays. view->uid has to be one of these two keys, as they are the ones saved for
            // rollback.
            remember(views_, uid);
            views_.erase(uid);
        }
        if (view) views_[view->uid] = *view;
    }

    std::optional<TagState> tag(const std::string& uid) override {
        auto it = tags_.find(uid);
        if (it == tags_.end()) return std::nullopt;
        return it->second;
    }
    // Compares the name a tag was created with, ignoring case, and not the name it may have been
    // given since.
    std::vector<TagState> tags_matching(const std::string& name) override {
        std::vector<TagState> out;
        for (const auto& [uid, t] : tags_)
            if (t.match_name && !t.created.empty() && fold(t.created_name) == fold(name)) out.push_back(t);
        return out;
    }
    void put_tag(const TagState& state, const TagView& view) override {
        require_open();
        remember(tags_, state.uid);
        tags_[state.uid] = state;
        for (const std::string& m : view.members) {
            remember(group_of_, m);
            auto it = group_of_.find(m);
            // With X in group X and a view W listing W and X, group X is erased and X then points
            // to W. The view has to list the absorbed group's other members too, or they would
            // point to an erased group and groups_.at in shown() would throw.
            if (it != group_of_.end() && it->second != view.uid) {
                remember(groups_, it->second);
                groups_.erase(it->second);
            }
            group_of_[m] = view.uid;
        }
        remember(groups_, view.uid);
        groups_[view.uid] = view;
    }

    // --- For tests ---

    const std::map<std::string, ClipState>& clip_states() const { return clips_; }
    const std::map<std::string, TagState>& tag_states() const { return tags_; }
    const std::map<std::string, int64_t>& applied_map() const { return applied_; }

    std::map<std::string, Shown> shown() const {
        std::map<std::string, Shown> out;
        for (const auto& [uid, view] : views_) {
            Shown s{view, {}};
            s.clip.tags.clear();
            for (const std::string& t : view.tags) {
                auto g = group_of_.find(t);
                if (g == group_of_.end()) continue;  // not arrived yet
                const TagView& group = groups_.at(g->second);
                // Two tags merged into one group would give the same uid twice; the first one's
                // place in the list is kept.
                if (!group.alive || std::count(s.clip.tags.begin(), s.clip.tags.end(), group.uid)) continue;
                s.clip.tags.push_back(group.uid);
                s.tag_names.push_back(group.name);
            }
            out.emplace(uid, std::move(s));
        }
        return out;
    }
    std::optional<Shown> shown(const std::string& uid) const {
        auto all = shown();
        auto it = all.find(uid);
        if (it == all.end()) return std::nullopt;
        return it->second;
    }
    // Live tags by canonical uid.
    std::map<std::string, TagView> live_tags() const {
        std::map<std::string, TagView> out;
        for (const auto& [uid, g] : groups_)
            if (g.alive) out.emplace(uid, g);
        return out;
    }

    int commits = 0;
    int rollbacks = 0;
    int fail_after = -1;  // put_clip throws after this many more calls

private:
    static std::string fold(std::string s) {
        // The unsigned char matters: std::tolower is undefined for the negative values a plain
        // char can hold.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    }
    void require_open() const {
        if (!open_) throw std::logic_error("write outside a transaction");
    }
    template <class Map>
    void remember(Map& map, const typename Map::key_type& key) {
        if (!open_) return;
        auto it = map.find(key);
        // The closure holds the map by reference but copies the key and the old value, since the
        // caller's key may be gone and the entry overwritten by the time rollback runs.
        if (it == map.end()) undo_.push_back([&map, key] { map.erase(key); });
        else undo_.push_back([&map, key, old = it->second] { map[key] = old; });
    }

    bool open_ = false;
    std::vector<std::function<void()>> undo_;
    std::map<std::string, int64_t> applied_;
    std::map<std::string, ClipState> clips_;
    std::map<std::string, ClipView> views_;
    std::map<std::string, TagState> tags_;
    std::map<std::string, std::string> group_of_;
    std::map<std::string, TagView> groups_;
};

}  // namespace tessarin::sync::testing
