// Buffers, counted strings, conversions, condition events and UUIDs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "vn_buffer.h"
#include "vn_text.h"
#include "vn_thread.h"

namespace {

struct BufferTest : ::testing::Test {
    vn_buffer *b = nullptr;
    void SetUp() override { ASSERT_EQ(vn_buffer_init(&b, 0), 0); }
    void TearDown() override { vn_buffer_deit(&b); }
};

TEST_F(BufferTest, PrintGrowsExactlyAndKeepsUncountedNul)
{
    ASSERT_EQ(vn_buffer_print(b, "%s", "abc"), 0);
    EXPECT_EQ(b->length, 3u);
    EXPECT_EQ(b->capacity, 4u);
    EXPECT_STREQ(reinterpret_cast<char *>(b->data), "abc");
    ASSERT_EQ(vn_buffer_print(b, "%d", 42), 0);
    EXPECT_EQ(b->length, 5u);
    EXPECT_EQ(b->capacity, 6u);
    EXPECT_STREQ(reinterpret_cast<char *>(b->data), "abc42");
}

TEST_F(BufferTest, EmptyFormatFailsAndLeavesBufferAlone)
{
    ASSERT_EQ(vn_buffer_print(b, "%s", "xy"), 0);
    EXPECT_EQ(vn_buffer_print(b, "%s", ""), 1);
    EXPECT_EQ(b->length, 2u);
    EXPECT_STREQ(reinterpret_cast<char *>(b->data), "xy");
}

TEST_F(BufferTest, WriteAndResizeRules)
{
    EXPECT_EQ(vn_buffer_write(b, nullptr, 3), 1);
    EXPECT_EQ(vn_buffer_write(b, "abc", 0), 1);
    EXPECT_EQ(vn_buffer_resize(b, 0), 1);
    ASSERT_EQ(vn_buffer_write(b, "abc", 3), 0);
    EXPECT_EQ(b->capacity, 3u);
    ASSERT_EQ(vn_buffer_resize(b, 10), 0);
    EXPECT_EQ(b->capacity, 13u);
    ASSERT_EQ(vn_buffer_resize(b, 5), 0);  // room already there
    EXPECT_EQ(b->capacity, 13u);
    b->length = b->capacity + 1;  // broken invariant refuses to grow
    EXPECT_EQ(vn_buffer_resize(b, 1), 1);
    b->length = 3;
}

TEST_F(BufferTest, CallocAtOffsetResetsLength)
{
    char hundred[100];
    memset(hundred, 'x', sizeof hundred);
    ASSERT_EQ(vn_buffer_write(b, hundred, 100), 0);
    unsigned char *p = nullptr;
    ASSERT_EQ(vn_buffer_calloc_(b, &p, 0, 48), 0);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(p, b->data);
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(p[i], 0);
    EXPECT_EQ(vn_buffer_malloc_(b, &p, 0, 0), 1);
    ASSERT_EQ(vn_buffer_malloc_(b, &p, 100, 50), 0);
    EXPECT_EQ(b->length, 100u);
    EXPECT_EQ(b->capacity, 150u);
}

TEST(BufferList, AppendThenRemoveRestoresBothLists)
{
    vn_buffer *head = nullptr, *a = nullptr, *x = nullptr;
    ASSERT_EQ(vn_buffer_init(&head, 0), 0);
    ASSERT_EQ(vn_buffer_init(&a, 0), 0);
    ASSERT_EQ(vn_buffer_init(&x, 0), 0);
    vn_buffer_append(head, a);
    vn_buffer_append(head, x);  // head -> a -> x -> head
    EXPECT_EQ(head->next, a);
    EXPECT_EQ(a->next, x);
    EXPECT_EQ(x->next, head);
    EXPECT_EQ(head->prev, x);
    vn_buffer_remove(x);
    EXPECT_EQ(x->next, x);
    EXPECT_EQ(x->prev, x);
    EXPECT_EQ(head->next, a);
    EXPECT_EQ(a->next, head);
    EXPECT_EQ(head->prev, a);
    vn_buffer_remove(a);
    vn_buffer_remove(head);  // the only element stays a one-element list
    EXPECT_EQ(head->next, head);
    EXPECT_EQ(head->prev, head);
    vn_buffer_deit(&head);
    vn_buffer_deit(&a);
    vn_buffer_deit(&x);
    EXPECT_EQ(vn_buffer_deit(&x), 1);
}

TEST(Text, ConversionsStopExactlyAtTheGivenLength)
{
    struct Case {
        const char *text;
        uint64_t length;
        int rc;
        uint64_t value;
    } cases[] = {
        {"42", 2, 0, 42},
        {"42x", 3, 1, 0},
        {"42x", 2, 0, 42},
        {"423", 2, 0, 42},  // bytes past the length are never read
        {"18446744073709551615", 20, 0, UINT64_MAX},
        {"18446744073709551616", 20, 1, 0},
        {"", 0, 1, 0},
        {"x", 1, 1, 0},
    };
    for (const auto &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(str_uint64(c.text, c.length, &v), c.rc) << c.text << "/" << c.length;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t u32 = 0;
    EXPECT_EQ(str_uint32("4294967295", 10, &u32), 0);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(str_uint32("4294967296", 10, &u32), 1);
    int32_t i32 = 0;
    EXPECT_EQ(str_int32(" -17", 4, &i32), 0);
    EXPECT_EQ(i32, -17);
    EXPECT_EQ(str_int32("2147483648", 10, &i32), 1);
}

TEST(Text, NumberTextsAndCopies)
{
    char *t = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(uint64_str(UINT64_MAX, &t, &n), 0);
    EXPECT_STREQ(t, "18446744073709551615");
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(uint64_str(1, &t, &n), 1);  // occupied slot
    free(t);

    vn_string s{}, d{};
    ASSERT_EQ(vn_string_copy(&s, "hello", 5), 0);
    EXPECT_EQ(vn_string_copy(&s, "other", 5), 1);
    EXPECT_STREQ(s.text, "hello");
    ASSERT_EQ(vn_string_dup(&d, &s), 0);
    EXPECT_EQ(vn_string_is_equal(&s, &d), 0);
    d.text[0] = 'j';
    EXPECT_NE(vn_string_is_equal(&s, &d), 0);
    vn_string_free(&s);
    vn_string_free(&d);
    EXPECT_EQ(vn_string_copy(&s, "x", 0), 1);
}

TEST(Cond, SignalsBeforeWaitCountAsOne)
{
    vn_cond *c = nullptr;
    ASSERT_EQ(vn_cond_init(&c), 0);
    vn_cond_signal(c);
    vn_cond_signal(c);
    EXPECT_EQ(vn_cond_wait(c), 0);  // returns at once
    // The second wait would block: a timed wait shows it times out.
    EXPECT_EQ(vn_cond_wait_timed(c, 1000), 1);
    vn_cond_deit(&c);
}

TEST(Cond, TimedWaitWindowAndWakeUp)
{
    vn_cond *c = nullptr;
    ASSERT_EQ(vn_cond_init(&c), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vn_cond_wait_timed(c, 1500), 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 450);
    EXPECT_LE(ms, 1600);

    std::thread t([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vn_cond_signal(c);
    });
    EXPECT_EQ(vn_cond_wait_timed(c, 10000), 0);
    t.join();
    vn_cond_deit(&c);
}

TEST(Cond, LoopTicksUntilAskedToStopOrSignalled)
{
    vn_cond *c = nullptr;
    ASSERT_EQ(vn_cond_init(&c), 0);
    int ticks = 0;
    auto tick = [](void *arg) -> int { return ++*static_cast<int *>(arg) >= 2; };
    EXPECT_EQ(vn_cond_loop(c, &ticks, tick, 1000), 0);
    EXPECT_EQ(ticks, 2);

    std::thread t([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        vn_cond_signal(c);
    });
    ticks = -100;
    EXPECT_EQ(vn_cond_loop(c, &ticks, tick, 1000), 1);
    t.join();
    // The flag stays set for the loop's owner to see.
    EXPECT_EQ(vn_cond_loop(c, &ticks, tick, 1000), 0);
    vn_cond_deit(&c);
}

TEST(Threads, StartJoinAndLocks)
{
    vn_thread *t = nullptr;
    ASSERT_EQ(vn_thread_init(&t), 0);
    EXPECT_EQ(vn_thread_join(t), 1);  // nothing started
    int value = 0;
    ASSERT_EQ(vn_thread_start(
                  t,
                  [](void *p) -> void * {
                      *static_cast<int *>(p) = 7;
                      return nullptr;
                  },
                  &value),
              0);
    ASSERT_EQ(vn_thread_join(t), 0);
    EXPECT_EQ(value, 7);
    vn_thread_deit(&t);

    vn_lock l{};
    ASSERT_EQ(vn_lock_init(&l), 0);
    EXPECT_EQ(vn_lock_init(&l), 1);
    EXPECT_EQ(vn_lock_acquire(l.mutex), 0);
    EXPECT_EQ(vn_lock_release(l.mutex), 0);
    vn_lock_deit(&l);
}

TEST(Uuid, RandomVersion4Text)
{
    vn_uuid *a = nullptr, *b = nullptr;
    ASSERT_EQ(vn_uuid_init(&a), 0);
    ASSERT_EQ(vn_uuid_init(&b), 0);
    char *text = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vn_uuid_get(a, &text, &length), 0);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(strlen(text), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_STRNE(a->text, b->text);
    vn_uuid_deit(&a);
    vn_uuid_deit(&b);
}

}  // namespace
