// Test mode only: endpoints through which tests drive faults and read what the
// server did, without reaching into it.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"

namespace oru::chat {

namespace {

// For the routes that answer bad JSON with the parser's own message. The error leaves as a
// ReplyError, so callers can use the value without a check.
json::Value parse_value(const Request& req) {
    auto v = json::Value::parse(req.body);
    if (!v) throw ReplyError{bad_request("body", v.error().text())};
    return std::move(*v);
}

// Takes a null pointer so that the result of a `find` can be passed straight in. Anything but an
// unsigned whole number, such as -1, 1.5 or "5", counts as absent.
std::optional<std::uint64_t> number_of(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Value::Kind::u64) return v->as_u64();
    return std::nullopt;
}

// The boolean `name` of a control request's body.
bool flag_from(const Request& req, const std::string& name) {
    // A body that is not an object, a missing key and a value such as 1 or "true" all get the same
    // refusal.
    auto v = parse_value(req);
    const auto* flag = v.is_object() ? v.find(name) : nullptr;
    if (!flag || flag->kind() != json::Value::Kind::boolean) throw ReplyError{bad_request(name, "true or false")};
    return flag->as_bool();
}

// A field that is missing or of the wrong type is skipped and the rule keeps its default, so a
// misspelt or mistyped field does not raise an error. What is refused is a rule that is not an
// object and a status out of range.
FaultRule fault_from(const json::Value& v) {
    if (!v.is_object()) throw ReplyError{bad_request("faults", "a rule is an object")};
    FaultRule f;
    if (auto* m = v.find("method"); m && m->is_string()) f.method = m->as_string();
    if (auto* p = v.find("pathPrefix"); p && p->is_string()) f.path_prefix = p->as_string();
    if (auto s = number_of(v.find("status"))) f.status = static_cast<unsigned>(*s);
    // A string is used as the raw body, which lets a test send text that is not JSON; any other
    // value is written out as JSON. So "oops" gives the four letters without quotes, and {"a":1}
    // gives an object.
    if (auto* b = v.find("body"); b && !b->is_null()) f.body = b->is_string() ? b->as_string() : b->to_text();
    if (auto d = number_of(v.find("delayMs"))) f.delay_ms = *d;
    if (auto* d = v.find("drop"); d && d->kind() == json::Value::Kind::boolean) f.drop = d->as_bool();
    if (auto t = number_of(v.find("times"))) f.times = *t;
    if (auto* a = v.find("after"); a && a->kind() == json::Value::Kind::boolean) f.after = a->as_bool();
    // The range is tested when a status was given; a rule without one, which may just delay or
    // drop, passes.
    if (f.status && (*f.status < 100 || *f.status > 999)) throw ReplyError{bad_request("status", "not a status")};
    return f;
}

}  // namespace

void add_control_routes(Router& r) {
    r.add(
        "GET", "/__control/mailbox",
        [](RouteCtx& c) {
            auto email = c.req.query_param("email");
            if (!email) return not_found();
            std::string key = *email;
            // Lowered as mail_code lowers the key it stores, so the test may ask with any
            // spelling. The cast to unsigned char is needed because tolower is undefined for
            // negative values.
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The latest code for the address. Reading does not remove it, so asking twice gives
            // the same code until another is mailed.
            auto it = c.app.control.mailbox.find(key);
            if (it == c.app.control.mailbox.end()) return not_found();
            std::string out;
            json::Writer w(out);
            w.begin_object();
            w.key("code");
            w.string(it->second);
            w.end_object();
            return json_reply(out);
        },
        false, BodyKind::none);

    // Gives or takes the administrator flag: {"username": NAME, "admin": BOOL}.
    r.add(
        "POST", "/__control/admin",
        [](RouteCtx& c) {
            // `name` and `flag` point into this value, so it has to stay alive until both have
            // been read. Bad JSON leaves them null and gets the same reply as a missing key.
            auto v = json::Value::parse(c.req.body);
            const json::Value* name = v && v->is_object() ? v->find("username") : nullptr;
            const json::Value* flag = v && v->is_object() ? v->find("admin") : nullptr;
            if (!name || !name->is_string() || !flag || flag->kind() != json::Value::Kind::boolean)
                return bad_request("body", "username and admin");
            auto user = user_by_name(c.app, name->as_string());
            if (!user) return not_found();
            c.app.db->prepare("UPDATE users SET admin = ?2 WHERE id = ?1")
                .bind(1, user->value)
                .bind(2, flag->as_bool())
                .run();
            return no_content();
        },
        false);

    // How long a click waits for its bot from now on: {"waitMs": N}.
    r.add(
        "POST", "/__control/interactions",
        [](RouteCtx& c) {
            auto v = json::Value::parse(c.req.body);
            const json::Value* wait = v && v->is_object() ? v->find("waitMs") : nullptr;
            if (!wait || wait->kind() != json::Value::Kind::u64) return bad_request("waitMs", "milliseconds");
            // Changes the running server's configuration, so it holds for later tests too until it
            // is set again; 0 is accepted.
            c.app.config.interaction_wait_ms = wait->as_u64();
            return no_content();
        },
        false);

    r.add(
        "POST", "/__control/faults",
        [](RouteCtx& c) {
            auto v = parse_value(c.req);
            // Gathered here first and added after all of them have been read: one bad rule in an
            // array refuses the whole request and leaves the existing faults as they were.
            std::vector<FaultRule> rules;
            if (v.is_array()) {
                for (const auto& e : v.as_array()) rules.push_back(fault_from(e));
            } else {
                rules.push_back(fault_from(v));
            }
            // Added behind the rules already there, not in place of them; a test that wants a
            // clean start sends the DELETE below first.
            for (auto& f : rules) c.app.control.faults.push_back(std::move(f));
            return no_content();
        },
        false);

    r.add(
        "DELETE", "/__control/faults",
        [](RouteCtx& c) {
            c.app.control.faults.clear();
            return no_content();
        },
        false, BodyKind::none);

    r.add(
        "POST", "/__control/gateway/drop",
        [](RouteCtx& c) {
            c.app.hub->drop_all();
            return no_content();
        },
        false);

    r.add(
        "POST", "/__control/gateway/close",
        [](RouteCtx& c) {
            auto v = parse_value(c.req);
            auto code = number_of(v.is_object() ? v.find("code") : nullptr);
            // The range also makes the cast to 16 bits below lossless.
            if (!code || *code < 1000 || *code > 4999) return bad_request("code", "a close code from 1000 to 4999");
            std::string reason;
            // `v` is known to be an object here, or the code would not have been found. A reason
            // that is missing or not a string is sent as an empty one.
            if (auto* rs = v.find("reason"); rs && rs->is_string()) reason = rs->as_string();
            c.app.hub->close_all(static_cast<std::uint16_t>(*code), reason);
            return no_content();
        },
        false);

    // A dispatch to every session of a user that the user's client cannot read: a text
    // frame with invalid UTF-8 ("invalidUtf8") or one of `bytes` bytes ("oversize").
    // Like every dispatch it gets a sequence number and is replayed on resume.
    r.add(
        "POST", "/__control/gateway/unreadable",
        [](RouteCtx& c) {
            auto v = parse_value(c.req);
            const auto* user = v.is_object() ? v.find("userId") : nullptr;
            // The id is expected as a decimal string, so a JSON number is refused even when its
            // digits are right.
            const auto user_id =
                user && user->is_string() ? model::decimal_u64_from_str(user->as_string()) : std::nullopt;
            if (!user_id) return bad_request("userId", "a user id");
            const auto* kind = v.find("kind");
            std::string d;
            if (kind && kind->is_string() && kind->as_string() == "invalidUtf8") {
                // Quoted like a JSON string, but the bytes break UTF-8 twice: 0xC3 must be
                // followed by a continuation byte, which 0x28 is not, and 0xFF does not occur in
                // UTF-8 at all.
                d = "\"\xC3\x28 \xFF\"";
            } else if (kind && kind->is_string() && kind->as_string() == "oversize") {
                const auto bytes = number_of(v.find("bytes"));
                // Tested before the string is built, so a huge number is refused without an
                // attempt to allocate it. The bound is 64 << 20, or 67108864, and that value
                // itself is allowed.
                if (!bytes || *bytes > (std::uint64_t{64} << 20)) return bad_request("bytes", "at most 64 MiB");
                // The quotes come on top of the count: 10 bytes asked for make a payload of 12.
                d = "\"" + std::string(*bytes, 'x') + "\"";
            } else {
                return bad_request("kind", "invalidUtf8 or oversize");
            }
            c.app.hub->dispatch({model::Snowflake{*user_id}}, "testUnreadable", d);
            return no_content();
        },
        false);

    r.add(
        "POST", "/__control/gateway/heartbeat-acks",
        [](RouteCtx& c) {
            // Stays in force until a later request sets it to false; the same holds for `refuse`
            // below.
            c.app.control.withhold_heartbeat_acks = flag_from(c.req, "withhold");
            return no_content();
        },
        false);

    r.add(
        "POST", "/__control/gateway/refuse",
        [](RouteCtx& c) {
            c.app.control.refuse_gateway = flag_from(c.req, "refuse");
            return no_content();
        },
        false);

    r.add(
        "GET", "/__control/gateway/stats",
        [](RouteCtx& c) {
            // Taken once, so the four numbers written below come from the same call.
            auto st = c.app.hub->stats();
            std::string out;
            json::Writer w(out);
            w.begin_object();
            w.key("sessions");
            w.u64(st.sessions);
            w.key("connections");
            w.u64(st.connections);
            w.key("resumeBytes");
            w.u64(st.resume_bytes);
            w.key("droppedBehind");
            w.u64(st.dropped_behind);
            w.end_object();
            return json_reply(out);
        },
        false, BodyKind::none);

    r.add(
        "GET", "/__control/requests",
        [](RouteCtx& c) {
            std::string out;
            json::Writer w(out);
            w.begin_array();
            // Written in the order they are held, and reading does not clear them; a test that
            // looks at one step has to compare with what was there before.
            for (const auto& e : c.app.control.requests) {
                w.begin_object();
                w.key("method");
                w.string(e.method);
                w.key("path");
                w.string(e.path);
                w.key("status");
                w.u64(e.status);
                w.key("durationMs");
                w.u64(e.duration_ms);
                w.end_object();
            }
            w.end_array();
            return json_reply(out);
        },
        false, BodyKind::none);
}

}  // namespace oru::chat
