#pragma once

// What the call tests share: a bounded wait for what engine threads report, the
// runtime thread the test's coroutines run on, a way to choose the video codec an
// answer picks, and one offer-answer exchange between two connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::test {

using namespace std::chrono_literals;

// A flag that engine threads raise and the test waits for, with a bound.
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    template <typename F>
    void update(F&& f) {
        std::lock_guard lock(mutex);
        f();
        cv.notify_all();
    }
    template <typename P>
    bool wait(P&& done, std::chrono::milliseconds bound = 15s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, std::forward<P>(done));
    }
};

// The program's runtime thread: coroutines of the test run here.
struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        if (future.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "coroutine did not finish";
        return future.get();
    }
};

// Puts the payload types of `codec` first on the offer's video line: the answerer then
// picks that codec when it can receive it. For H.264, `hardware_form` puts the constrained
// baseline, non-interleaved form first: the one the hardware encoders offer.
inline std::string prefer_video_codec(const std::string& sdp, const std::string& codec, bool hardware_form = false) {
    std::istringstream in(sdp);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    std::vector<std::string> preferred;
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        if (line.starts_with("a=rtpmap:") && space != std::string::npos &&
            line.compare(space + 1, codec.size() + 1, codec + "/") == 0) {
            preferred.push_back(line.substr(9, space - 9));
        }
    }
    if (hardware_form) {
        std::stable_partition(preferred.begin(), preferred.end(), [&](const std::string& pt) {
            for (const auto& line : lines) {
                if (line.starts_with("a=fmtp:" + pt + " ")) {
                    return line.find("packetization-mode=1") != std::string::npos &&
                           line.find("profile-level-id=42e0") != std::string::npos;
                }
            }
            return false;
        });
    }
    std::string out;
    for (auto line : lines) {
        if (line.starts_with("m=video ")) {
            std::istringstream words(line);
            std::vector<std::string> parts{std::istream_iterator<std::string>(words), {}};
            std::string rebuilt = parts[0] + " " + parts[1] + " " + parts[2];
            for (const auto& pt : preferred) rebuilt += " " + pt;
            for (std::size_t i = 3; i < parts.size(); ++i) {
                if (std::find(preferred.begin(), preferred.end(), parts[i]) == preferred.end())
                    rebuilt += " " + parts[i];
            }
            line = rebuilt;
        }
        out += line + "\r\n";
    }
    return out;
}

using SdpRewrite = std::function<std::string(const std::string&)>;

// An offer from `a` and the answer from `b`, each through its text as it would cross
// the signalling server: the offer's text changed by `rewrite` first when there is one,
// then set on both sides, then the answer likewise. Answers the answer's text; empty
// when a step failed (the failure is already reported).
inline boost::asio::awaitable<std::string> negotiate(const webrtc_binding::PeerConnection& a,
                                                     const webrtc_binding::PeerConnection& b,
                                                     const SdpRewrite* rewrite = nullptr) {
    namespace wb = webrtc_binding;
    const wb::OfferOptions offer_options{};
    auto offer = co_await a.create_offer(offer_options);
    EXPECT_TRUE(offer.has_value());
    if (!offer) co_return std::string();
    EXPECT_EQ(offer->sdp_type(), wb::SdpType::Offer);
    auto sent = wb::SessionDescription::parse(rewrite ? (*rewrite)(offer->to_string()) : offer->to_string(),
                                              wb::SdpType::Offer);
    EXPECT_TRUE(sent.has_value());
    if (!sent) co_return std::string();
    auto local = sent->clone();
    EXPECT_TRUE((co_await a.set_local_description(std::move(local))).has_value());
    EXPECT_TRUE((co_await b.set_remote_description(std::move(*sent))).has_value());
    const wb::AnswerOptions answer_options{};
    auto answer = co_await b.create_answer(answer_options);
    EXPECT_TRUE(answer.has_value());
    if (!answer) co_return std::string();
    auto text = answer->to_string();
    auto back = answer->clone();
    EXPECT_TRUE((co_await b.set_local_description(std::move(*answer))).has_value());
    EXPECT_TRUE((co_await a.set_remote_description(std::move(back))).has_value());
    co_return text;
}

// The threads of this process that run in a real-time scheduling class, by name.
inline std::vector<std::string> real_time_threads() {
    std::vector<std::string> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return found;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // After the name: state is field 3, the policy field 41.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        int policy = 0;
        for (int i = 3; i <= 41 && rest >> field; ++i)
            if (i == 41) policy = std::stoi(field);
        if (policy == SCHED_FIFO || policy == SCHED_RR) found.push_back(stat.substr(open + 1, close - open - 1));
    }
    ::closedir(tasks);
    return found;
}

}  // namespace oru::test
