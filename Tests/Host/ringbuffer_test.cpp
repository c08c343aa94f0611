// The byte ring buffer against a std::deque model under seeded random
// operations, plus the wrap and full/empty edges.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>

namespace {

// Runs the ring buffer through writes and reads and compares counts and bytes with a model or with
// fixed strings. The fixture holds one buffer at a time in rb, which TearDown frees. Make
// overwrites rb without freeing it, so a test that calls it again must free the old buffer first,
// as the random test does for each size.
struct RingFixture : ::testing::Test {
	tRingBuffer *Make(size_t space)
	{
		rb = RingBuffer_Create(space);
		return rb;
	}
	void TearDown() override { RingBuffer_Free(rb); }
	tRingBuffer *rb = nullptr;
};

TEST_F(RingFixture, MatchesADequeUnderRandomOperations)
{
	for (size_t space : {1u, 7u, 8u, 64u, 1000u}) {
		RingBuffer_Free(rb);
		ASSERT_NE(Make(space), nullptr);
		std::deque<Uint8> model;
		std::mt19937 gen(1234 + (unsigned)space);
		Uint8 next = 0;
		for (int step = 0; step < 4000; step++) {
			// The range is 0 to 2 * space + 1, so empty calls and calls longer than the whole
			// buffer both occur; for space 8 it is 0 to 17.
			const size_t len = gen() % (2 * space + 2);
			if (gen() % 2) {
				std::vector<Uint8> data(len);
				for (auto &b : data)
					b = next++;
				// With space 8, 6 bytes held and len 5, only 2 are accepted.
				const size_t want = std::min(len, space - model.size());
				ASSERT_EQ(RingBuffer_Write(rb, data.data(), len), want) << "space " << space;
				model.insert(model.end(), data.begin(), data.begin() + (long)want);
				// Keep the model in step with what was really accepted.
				next = (Uint8)(next - (len - want));
			}
			else {
				// The extra byte is a guard that must still hold 0xEE after the read.
				std::vector<Uint8> out(len + 1, 0xEE);
				const size_t want = std::min(len, model.size());
				ASSERT_EQ(RingBuffer_Read(out.data(), rb, len), want) << "space " << space;
				for (size_t i = 0; i < want; i++) {
					ASSERT_EQ(out[i], model.front()) << "space " << space << " step " << step;
					model.pop_front();
				}
				ASSERT_EQ(out[want], 0xEE) << "read wrote past its count";
			}
			EXPECT_FALSE(IS_LOCKED(&rb->Lock));
		}
	}
}

TEST_F(RingFixture, PartialWriteWhenNearlyFull)
{
	ASSERT_NE(Make(8), nullptr);
	EXPECT_EQ(RingBuffer_Write(rb, "abcdef", 6), 6u);
	// Two of the eight bytes are free, so only "gh" goes in.
	EXPECT_EQ(RingBuffer_Write(rb, "ghijk", 5), 2u);
	EXPECT_EQ(RingBuffer_Write(rb, "x", 1), 0u);
	char out[16] = {};
	EXPECT_EQ(RingBuffer_Read(out, rb, sizeof out), 8u);
	EXPECT_STREQ(out, "abcdefgh");
	EXPECT_EQ(RingBuffer_Read(out, rb, sizeof out), 0u);
}

TEST_F(RingFixture, WrapsAroundTheEndOfTheStorage)
{
	ASSERT_NE(Make(8), nullptr);
	char out[16] = {};
	EXPECT_EQ(RingBuffer_Write(rb, "123456", 6), 6u);
	EXPECT_EQ(RingBuffer_Read(out, rb, 5), 5u);
	// Start is 5: this write runs past the end and continues at Data[0].
	EXPECT_EQ(RingBuffer_Write(rb, "ABCDEFG", 7), 7u);
	// The first read left "12345" here, which could hide a short second read.
	memset(out, 0, sizeof out);
	EXPECT_EQ(RingBuffer_Read(out, rb, 16), 8u);
	EXPECT_STREQ(out, "6ABCDEFG");
}

TEST(RingBuffer, CreationFailures)
{
	EXPECT_EQ(RingBuffer_Create(0), nullptr);
	// The injected failure is used up by the next creation, so the one after it succeeds.
	HostShim_FailAllocations(1);
	EXPECT_EQ(RingBuffer_Create(16), nullptr);
	tRingBuffer *rb = RingBuffer_Create(16);
	ASSERT_NE(rb, nullptr);
	EXPECT_EQ(rb->Space, 16u);
	for (size_t i = 0; i < 16; i++)
		EXPECT_EQ(rb->Data[i], 0);
	RingBuffer_Free(rb);
}

} // namespace
