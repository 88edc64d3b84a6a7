// A thread's name as the system lists it: kept whole up to Linux's 15 bytes, cut
// there beyond, never refused (a refused name would leave the creator's).

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "oru/base/thread_name.hpp"

TEST(ThreadName, ANameIsKeptUpTo15BytesAndCutThereBeyond) {
    struct Case {
        const char* given;
        const char* listed;
    };
    const Case cases[] = {
        {"oru-sfx", "oru-sfx"},
        {"oru-rtc-playout", "oru-rtc-playout"},      // 15 bytes: whole
        {"oru-camera-watch", "oru-camera-watc"},     // 16
        {"oru-camera-watchdog", "oru-camera-watc"},  // 19
        {"oru-audio-devices-and-more", "oru-audio-devic"},
    };
    for (const auto& c : cases) {
        std::string listed;
        std::thread([&] {
            // Named from a thread that has a name of its own, which a refusal would keep.
            pthread_setname_np(pthread_self(), "creator");
            oru::base::name_this_thread(c.given);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            listed = name;
        }).join();
        EXPECT_EQ(listed, c.listed) << c.given;
    }
}
