/*
 * Checks the broadcast channel with single-threaded try_recv sequences. Two receivers each get all
 * five messages in order, then Empty. Ten sends into capacity 4 make the receiver report Lagged
 * with 10 − 4 = 6 missed, followed by values "6" to "9". A send with no receivers returns false,
 * and a late subscriber starts at the current end. Closed appears only after the last Sender copy
 * is destroyed. Senders and receivers are dropped by moving them into inner-scope variables.
 */
#include "pelvaro/broadcast/channel.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace pelvaro::broadcast;

TEST(Broadcast, EveryReceiverSeesEveryMessageInOrder) {
    auto [tx, rx1] = channel<int>(8);
    auto rx2 = tx.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    for (auto* rx : {&rx1, &rx2}) {
        for (int i = 0; i < 5; ++i) {
            auto r = rx->try_recv();
            ASSERT_EQ(r.status, RecvStatus::Value);
            EXPECT_EQ(*r.value, i);
        }
        EXPECT_EQ(rx->try_recv().status, RecvStatus::Empty);
    }
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    auto [tx, rx] = channel<std::string>(4);
    for (int i = 0; i < 10; ++i) tx.send(std::to_string(i));
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Lagged);
    EXPECT_EQ(r.missed, 6u);
    for (int i = 6; i < 10; ++i) {
        auto v = rx.try_recv();
        ASSERT_EQ(v.status, RecvStatus::Value);
        EXPECT_EQ(*v.value, std::to_string(i));
    }
}

TEST(Broadcast, SendFailsWithoutReceiversAndLateSubscribersStartAtTheEnd) {
    auto [tx, rx] = channel<int>(4);
    { Receiver<int> gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(*late.try_recv().value, 2);
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAndReadToTheEnd) {
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;
    tx.send(7);
    { Sender<int> a = std::move(tx); }
    EXPECT_EQ(*rx.try_recv().value, 7);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    { Sender<int> b = std::move(tx2); }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}
