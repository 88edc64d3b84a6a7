// The library's task queues start their threads in a real-time class whenever the
// process may use one; the queues the bridge gives the library keep the ordinary
// class at every priority.

#include <gtest/gtest.h>

#include <sched.h>

#include <future>

#include "api/task_queue/default_task_queue_factory.h"
#include "library_factory.hpp"

namespace {

using Priority = webrtc::TaskQueueFactory::Priority;

// The scheduling class a queue of `priority` from `factory` runs its tasks in.
int class_of_queue(const webrtc::TaskQueueFactory& factory, Priority priority) {
    auto queue = factory.CreateTaskQueue("oru-class-probe", priority);
    std::promise<int> policy;
    auto answer = policy.get_future();
    queue->PostTask([&policy] { policy.set_value(::sched_getscheduler(0)); });
    return answer.get();
}

TEST(LibraryTaskQueues, EveryPriorityRunsInTheOrdinaryClass) {
    const auto library = webrtc::CreateDefaultTaskQueueFactory();
    if (class_of_queue(*library, Priority::NORMAL) == SCHED_OTHER)
        GTEST_SKIP() << "this process may not use a real-time class, so no queue can take one";
    const auto ours = oru::media_bridge::make_ordinary_task_queue_factory();
    for (const auto priority : {Priority::LOW, Priority::NORMAL, Priority::HIGH})
        EXPECT_EQ(class_of_queue(*ours, priority), SCHED_OTHER) << "priority " << static_cast<int>(priority);
}

}  // namespace
