// The store's guild tags: the one each user wears, held apart from the copies of the
// user in the member lists, the remembered users and the message cache.

#include <unordered_map>

#include "oru/client_core/store.hpp"

namespace oru::client_core {

namespace m = oru::model;

HeldTags::HeldTags(const HeldTags& other) { *this = other; }

HeldTags& HeldTags::operator=(const HeldTags& other) {
    if (this == &other) return *this;
    clear();
    // The same records, each once, with the wearers and the merged records pointing at
    // the copies.
    std::unordered_map<const Record*, Record*> copy_of;
    const auto copy_list = [&](const Records& from, Records& to, Record* into, auto& copy_within) -> void {
        for (const auto& record : from) {
            auto& copy = to.emplace_back(Record{record.tag, record.worn, into, record.wearers, {}, {}});
            copy.self = std::prev(to.end());
            copy_of.emplace(&record, &copy);
            copy_within(record.merged, copy.merged, &copy, copy_within);
        }
    };
    for (const auto& [guild_id, records] : other.by_guild_) copy_list(records, by_guild_[guild_id], nullptr, copy_list);
    copy_list(other.bare_, bare_, nullptr, copy_list);
    users_.reserve(other.users_.size());
    for (const auto& [user_id, record] : other.users_) users_.emplace(user_id, copy_of.at(record));
    return *this;
}

const HeldTags::Record* HeldTags::resolve(const Record* record) {
    while (record->into != nullptr) record = record->into;
    return record;
}

const m::WornTag* HeldTags::find(Snowflake user_id) const {
    auto it = users_.find(user_id);
    if (it == users_.end()) return nullptr;
    const Record* record = resolve(it->second);
    return record->worn ? &record->tag : nullptr;
}

std::size_t HeldTags::record_count() const {
    std::size_t count = 0;
    const auto count_list = [&](const Records& records) {
        for (const auto& record : records) count += 1 + record.merged.size();
    };
    for (const auto& [guild_id, records] : by_guild_) count_list(records);
    count_list(bare_);
    return count;
}

void HeldTags::release(Record* record) {
    while (record != nullptr && --record->wearers == 0) {
        Record* into = record->into;
        if (into != nullptr) {
            into->merged.erase(record->self);
        } else if (!record->worn) {
            bare_.erase(record->self);
        } else {
            auto guild = by_guild_.find(record->tag.guild_id);
            guild->second.erase(record->self);
            if (guild->second.empty()) by_guild_.erase(guild);
        }
        record = into;
    }
}

void HeldTags::put(Snowflake user_id, m::WornTag tag) {
    auto& records = by_guild_[tag.guild_id];
    // Wearers of a guild's tag nearly always wear the same one: the newest records are
    // the ones to share.
    Record* record = nullptr;
    int looked = 0;
    for (auto it = records.rbegin(); it != records.rend() && looked < 4; ++it, ++looked) {
        if (it->tag == tag) {
            record = &*it;
            break;
        }
    }
    if (record == nullptr) {
        record = &records.emplace_back(Record{std::move(tag), true, nullptr, 0, {}, {}});
        record->self = std::prev(records.end());
    }
    ++record->wearers;
    auto [slot, fresh] = users_.try_emplace(user_id, record);
    if (fresh) return;
    Record* before = slot->second;
    slot->second = record;
    release(before);
}

bool HeldTags::erase(Snowflake user_id) {
    auto it = users_.find(user_id);
    if (it == users_.end()) return false;
    Record* record = it->second;
    const bool worn = resolve(record)->worn;
    users_.erase(it);
    release(record);
    return worn;
}

void HeldTags::retag_guild(Snowflake guild_id, const std::optional<m::WornTag>& tag) {
    auto known = by_guild_.find(guild_id);
    if (known == by_guild_.end()) return;
    auto& records = known->second;
    // Every record of the guild now says the same: the first one says it for all, so
    // that the next change rewrites one record and those made since.
    Record& first = records.front();
    if (tag)
        first.tag = *tag;
    else
        first.worn = false;
    while (records.size() > 1) {
        auto it = std::next(records.begin());
        // Its merged records now wear the first's word directly, so that no chain
        // forms however often the tag moves from guild to guild.
        for (auto& below : it->merged) below.into = &first;
        const std::size_t handed = it->merged.size();
        first.merged.splice(first.merged.end(), it->merged);
        first.wearers += handed;
        it->wearers -= handed;
        if (it->wearers == 0) {
            records.erase(it);
            continue;
        }
        it->into = &first;
        ++first.wearers;
        first.merged.splice(first.merged.end(), records, it);
    }
    // The same guild's new tag keeps its record where it is; another guild's tag, or
    // none, moves it out.
    if (tag && tag->guild_id == guild_id) return;
    auto& to = tag ? by_guild_[tag->guild_id] : bare_;
    to.splice(to.end(), records, records.begin());
    by_guild_.erase(guild_id);
}

void HeldTags::clear() {
    users_.clear();
    by_guild_.clear();
    bare_.clear();
}

void Store::wear_held_tag(Snowflake user_id, Snowflake guild_id, const std::optional<m::WornTag>& tag) {
    const m::WornTag* held = held_tags_.find(user_id);
    if (held == nullptr || held->guild_id != guild_id) return;
    if (tag)
        held_tags_.put(user_id, *tag);
    else
        held_tags_.erase(user_id);
}

void Store::take_worn_tag(Snowflake user_id, m::OptionalBox<m::WornTag>& tag) {
    if (tag_words_.answering() && !tag_words_.answer_may_retag(user_id, tag)) {
        tag.reset();
        return;
    }
    // A copy that wears what the store holds says nothing new: every change reaches
    // the store as its own word (a user update, a tag change, a leave), counted there.
    if (!tag) {
        if (held_tags_.erase(user_id)) tag_words_.note_said(user_id);
        return;
    }
    if (const m::WornTag* held = held_tags_.find(user_id); held != nullptr && *held == *tag) {
        tag.reset();
        return;
    }
    held_tags_.put(user_id, std::move(*tag));
    tag.reset();
    tag_words_.note_said(user_id);
}

void Store::take_worn_tag(m::User& copy) { take_worn_tag(copy.id, copy.tag); }

void Store::show_worn_tag(m::User& copy) const {
    if (const m::WornTag* held = held_tags_.find(copy.id))
        copy.tag = *held;
    else
        copy.tag.reset();
}

void Store::show_worn_tags(m::Message& message) const {
    if (message.author) show_worn_tag(*message.author);
    if (message.reply && message.reply->author) show_worn_tag(*message.reply->author);
}

bool Store::holds_user(Snowflake user_id) {
    return copies_of_.contains(user_id) || member_index().users.contains(user_id);
}

void Store::let_go_unheld() {
    for (Snowflake user_id : unheld_)
        if (held_tags_.contains(user_id) && !holds_user(user_id)) held_tags_.erase(user_id);
    unheld_.clear();
}

void Store::count_cached_user(Snowflake user_id) { ++copies_of_[user_id].cached_in; }

void Store::uncount_cached_user(Snowflake user_id) {
    auto it = copies_of_.find(user_id);
    if (it == copies_of_.end() || it->second.cached_in == 0) return;
    --it->second.cached_in;
    drop_copies_if_empty(it);
}

}  // namespace oru::client_core
