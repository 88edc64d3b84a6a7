#pragma once

// The gateway's events are the truth for users' guild tags, and an answer of the
// service may have been asked before some of them. Each word of the gateway on a
// user's tag (a copy of the user it brings, a leave) and on a guild's (a tag change)
// takes the next number. An answer's copy, asked when the count was at `asked`, gives
// way where its user's number is above it, and wears its tag's guild's newer tag where
// that guild's is: what the change would have made of it had it been here. An
// answer's word taken counts as said at its ask, so an answer asked earlier gives way
// to it too.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oru/model/account/user.hpp"

namespace oru::client_core {

class TagWords {
public:
    // Words on users and guilds are kept up to this many together. A server naming
    // ever new users or guilds (leaves from guilds the store does not hold, updates of
    // users it holds nowhere) would otherwise grow them for the whole session: past
    // it they are forgotten at once, and every answer asked before that gives way on
    // every tag, as if the gateway had just spoken of each user.
    static constexpr std::size_t word_limit = 100000;

    // How far the words have gone: a request reads it when it is asked and hands it
    // back with its answer.
    [[nodiscard]] std::uint64_t sequence() const { return count_; }
    // An answer whose ask is not known counts as asked at the session's start.
    [[nodiscard]] std::uint64_t at_session_start() const { return session_start_; }

    // A new session of the gateway: what the last one said may have missed changes
    // made while it was away, so an answer asked from here on may correct it.
    void new_session() { session_start_ = count_; }
    // Signed out: every word goes, and the count goes on, so an answer asked before
    // this is older than all that follows.
    void clear() {
        user_said_.clear();
        guild_said_.clear();
        session_start_ = count_;
    }

    // The gateway's word on one user's tag, and on a guild's tag (none: taken off).
    void gateway_said_user(model::Snowflake user_id) {
        make_room();
        user_said_.insert_or_assign(user_id, ++count_);
    }
    void gateway_said_guild(model::Snowflake guild_id, const std::optional<model::WornTag>& tag) {
        make_room();
        guild_said_.insert_or_assign(
            guild_id, GuildWord{++count_, tag ? model::OptionalBox<model::WornTag>(*tag) : std::nullopt});
    }
    // How many words are kept.
    [[nodiscard]] std::size_t size() const { return user_said_.size() + guild_said_.size(); }

    // Whether an answer is being stored.
    [[nodiscard]] bool answering() const { return asked_at_.has_value(); }
    // While an answer is stored: whether its word on a user's tag (`tag`) is not older
    // than what was heard of the user since its ask; it takes its guild's newer tag.
    [[nodiscard]] bool answer_may_retag(model::Snowflake user_id, model::OptionalBox<model::WornTag>& tag) const {
        const std::uint64_t asked = *asked_at_;
        if (asked < forgotten_at_) return false;
        if (auto said = user_said_.find(user_id); said != user_said_.end() && said->second > asked) return false;
        if (tag)
            if (auto guild = guild_said_.find(tag->guild_id);
                guild != guild_said_.end() && guild->second.said_at > asked)
                tag = guild->second.tag;
        return true;
    }
    // A word that changed the tag held for the user: the gateway's, numbered, or an
    // answer's, raised to its ask.
    void note_said(model::Snowflake user_id) {
        if (!asked_at_) {
            gateway_said_user(user_id);
            return;
        }
        if (*asked_at_ == 0 || *asked_at_ < forgotten_at_) return;
        make_room();
        auto& said = user_said_[user_id];
        if (said < *asked_at_) said = *asked_at_;
    }

    // Stores what runs in its scope as an answer asked at `asked`.
    class Answering {
    public:
        Answering(TagWords& words, std::uint64_t asked) : words_(words) { words_.asked_at_ = asked; }
        ~Answering() { words_.asked_at_.reset(); }
        Answering(const Answering&) = delete;
        Answering& operator=(const Answering&) = delete;

    private:
        TagWords& words_;
    };

private:
    struct GuildWord {
        std::uint64_t said_at = 0;
        model::OptionalBox<model::WornTag> tag;
    };
    // Before a new word is kept: at the limit, every word goes, and the answers asked
    // until now give way on everything, which keeps them from bringing back a tag
    // the words forgotten had changed.
    void make_room() {
        if (size() < word_limit) return;
        user_said_.clear();
        guild_said_.clear();
        forgotten_at_ = ++count_;
    }

    std::uint64_t count_ = 0;
    std::uint64_t session_start_ = 0;
    // Answers asked before this give way on every user's tag.
    std::uint64_t forgotten_at_ = 0;
    boost::unordered_flat_map<model::Snowflake, std::uint64_t, std::hash<model::Snowflake>> user_said_;
    std::unordered_map<model::Snowflake, GuildWord> guild_said_;
    std::optional<std::uint64_t> asked_at_;
};

}  // namespace oru::client_core
