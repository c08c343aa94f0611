// The VIA Rhine II driver against the register model (rhine_model.cpp):
// start-up and a reset that never ends, transmit from the card's own
// bounce page with zero padding, receive over 1 KiB descriptors with frames
// cut at their end, and every hostile status the model can write. No DMA
// may leave the driver's own pages.
#include <gtest/gtest.h>

#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>

#include "IPStack/ipstack.h"
#include "rhine_model.h"

// These are declared by hand with C linkage, so a signature that no longer matches the driver's
// would still link; change both together.
extern "C" int Rhine2_Install(char **Arguments);
extern "C" int Rhine2_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
extern "C" tIPStackBuffer *Rhine2_WaitPacket(void *Ptr);

namespace
{

const Uint8 kMac[6] = {0x00, 0x40, 0x63, 0xAB, 0xCD, 0xEF};

// Byte i is Seed * 37 + i, cut to 8 bits: seed 1 starts at 37, seed 2 at 74. Seeds less than 256
// apart give different frames, so a mixed-up or stale one shows.
std::vector<Uint8> Frame(int Length, int Seed)
{
	std::vector<Uint8> f((size_t)Length);
	for (int i = 0; i < Length; i++)
		f[(size_t)i] = (Uint8)(Seed * 37 + i);
	return f;
}

class Rhine : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		HostShim_ClearLog();
		// Must come before the install, which leaves its pages, handler and adapter in the model;
		// a reset afterwards would free and forget them.
		RhineModel_Reset(kMac, false);
		ASSERT_EQ(Rhine2_Install(nullptr), 0);
		card = RhineModel_Card();
		ASSERT_NE(card, nullptr);
	}
	// Checked after every test of the fixture, so a stray DMA fails a test whose frames all looked
	// right.
	void TearDown() override { EXPECT_EQ(RhineModel_DMAViolations(), 0); }

	int Send(const std::vector<std::vector<Uint8>> &Pieces)
	{
		tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer((int)Pieces.size());
		// Appended last piece first, the way a stack adds its headers after the payload; the first
		// piece still leads on the wire.
		for (auto it = Pieces.rbegin(); it != Pieces.rend(); ++it)
			IPStack_Buffer_AppendSubBuffer(buf, it->size(), 0, it->data(), nullptr, nullptr);
		const int r = Rhine2_SendPacket(card, buf);
		IPStack_Buffer_DestroyBuffer(buf);
		return r;
	}
	std::vector<std::vector<Uint8>> Sent()
	{
		// Static because 1 MiB is too much for many stacks. Each call empties the model's list, so
		// a test collects all its frames at once.
		static Uint8 out[1 << 20];
		int lens[512];
		const int n = RhineModel_Sent(out, sizeof out, lens, 512);
		std::vector<std::vector<Uint8>> frames;
		int at = 0;
		for (int i = 0; i < n; i++) {
			frames.emplace_back(out + at, out + at + lens[i]);
			at += lens[i];
		}
		return frames;
	}
	// The next frame the driver hands up, with the size of each piece.
	std::vector<Uint8> Receive(std::vector<size_t> *Pieces = nullptr)
	{
		// Call this only with a good frame waiting in the ring, since a wait on an empty semaphore
		// panics.
		tIPStackBuffer *buf = Rhine2_WaitPacket(card);
		EXPECT_NE(buf, nullptr);
		if (!buf)
			return {};
		std::vector<Uint8> data(IPStack_Buffer_GetLength(buf));
		IPStack_Buffer_GetData(buf, data.data(), data.size());
		if (Pieces)
			for (int i = 0; i < buf->nSubBuffers; i++)
				Pieces->push_back(buf->SubBuffers[i].PreLength +
				                  buf->SubBuffers[i].PostLength);
		IPStack_Buffer_DestroyBuffer(buf);
		return data;
	}

	void *card = nullptr;
};

// A plain TEST, because the fixture's SetUp insists on a registered card. The install still
// returns 0; the failure shows only in the missing adapter and the log line.
TEST(RhineStart, AResetThatNeverEndsRegistersNoCard)
{
	RhineModel_Reset(kMac, true);
	EXPECT_EQ(Rhine2_Install(nullptr), 0);
	EXPECT_EQ(RhineModel_AdapterCount(), 0);
	EXPECT_EQ(HostShim_CountLog("reset did not finish"), 1);
}

TEST_F(Rhine, FramesGoOutWholeAndPaddedWithZeros)
{
	const auto hdr = Frame(14, 1), body = Frame(33, 2), tail = Frame(1, 3);
	// 14 bytes need 46 zeros to reach the 60-byte minimum, and 14 + 33 + 1 = 48 need 12. The model
	// fills new pages with 0xA5, so padding the driver forgot to clear would show.
	EXPECT_EQ(Send({hdr}), 0);
	EXPECT_EQ(Send({hdr, body, tail}), 0);
	EXPECT_EQ(Send({Frame(1514, 4)}), 0);
	// One byte over the largest frame is refused, and nothing of it may reach the wire.
	EXPECT_EQ(Send({Frame(1515, 5)}), -1);
	const auto sent = Sent();
	ASSERT_EQ(sent.size(), 3u);
	std::vector<Uint8> want = hdr;
	want.resize(60, 0);
	EXPECT_EQ(sent[0], want);
	want = hdr;
	want.insert(want.end(), body.begin(), body.end());
	want.insert(want.end(), tail.begin(), tail.end());
	want.resize(60, 0);
	EXPECT_EQ(sent[1], want);
	EXPECT_EQ(sent[2], Frame(1514, 4));
}

TEST_F(Rhine, TheRingOfTransmitDescriptorsWraps)
{
	// Ten more sends than there are descriptors, so frames 240 to 249 reuse the first ten.
	for (int i = 0; i < 250; i++)
		ASSERT_EQ(Send({Frame(100, i)}), 0) << i;
	const auto sent = Sent();
	ASSERT_EQ(sent.size(), 250u);
	EXPECT_EQ(sent[240], Frame(100, 240)); // descriptor 0 again
	EXPECT_EQ(sent[249], Frame(100, 249));
}

TEST_F(Rhine, ATransmitErrorStillEndsTheSend)
{
	RhineModel_FailTransmits(1);
	// The send reports 0 although the frame is lost; the second one shows that the transmitter
	// carries on.
	EXPECT_EQ(Send({Frame(100, 1)}), 0);
	EXPECT_EQ(Send({Frame(100, 2)}), 0);
	const auto sent = Sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], Frame(100, 2));
}

TEST_F(Rhine, FramesAreCutFromTheRingWithoutTheirFCS)
{
	// The sizes sit around the buffer edge: 1020 + 4 fills one buffer exactly, 1021 + 4 spills one
	// FCS byte, and 1514 comes up as 1024 + 490.
	for (int len : {60, 1000, 1020, 1021, 1514}) {
		const auto f = Frame(len, len);
		ASSERT_TRUE(RhineModel_Receive(f.data(), len));
		std::vector<size_t> pieces;
		EXPECT_EQ(Receive(&pieces), f) << len;
		for (size_t p : pieces)
			EXPECT_LE(p, 1024u) << len;
		// Only the FCS of a 1021-byte frame spills into a second buffer.
		EXPECT_EQ(pieces.size(), len > 1024 ? 2u : 1u) << len;
	}
	// Several frames waiting under one interrupt come up one at a time.
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(RhineModel_Receive(Frame(200, i).data(), 200));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(Receive(), Frame(200, i));
}

TEST_F(Rhine, HostileStatusWordsDropTheFrame)
{
	// Each case starts from the default knobs and changes one of them. An honest length for the
	// 100-byte frames would be 104.
	const struct {
		const char *What;
		int Length;
		RhineRxKnobs Knobs;
	} cases[] = {
	    {"length 0", 100,
	     [] {
		     RhineRxKnobs k;
		     k.Length = 0;
		     return k;
	     }()},
	    {"runt length", 100,
	     [] {
		     RhineRxKnobs k;
		     // One less than the smallest valid length, 60 bytes plus the FCS.
		     k.Length = 63;
		     return k;
	     }()},
	    {"length past the buffers", 100,
	     [] {
		     RhineRxKnobs k;
		     // The largest value the model's 15-bit mask lets through, more than all 16 receive
		     // buffers hold together.
		     k.Length = 0x7FFF;
		     return k;
	     }()},
	    {"length of two buffers in one", 100,
	     [] {
		     RhineRxKnobs k;
		     // The frame has its start and end in one 1024-byte buffer, so this length would reach
		     // beyond it.
		     k.Length = 1500;
		     return k;
	     }()},
	    {"no start", 100,
	     [] {
		     RhineRxKnobs k;
		     k.NoSTP = true;
		     return k;
	     }()},
	    {"no end", 100,
	     [] {
		     RhineRxKnobs k;
		     k.NoEDP = true;
		     return k;
	     }()},
	    {"not received OK", 100,
	     [] {
		     RhineRxKnobs k;
		     k.NoRxOK = true;
		     return k;
	     }()},
	    {"CRC error", 100,
	     [] {
		     RhineRxKnobs k;
		     // RxOK stays set, so the driver has to look at the error bits as well.
		     k.ErrorBits = 0x0002;
		     return k;
	     }()},
	    {"two buffers, no end", 1500,
	     [] {
		     RhineRxKnobs k;
		     // 1504 bytes take two descriptors, so the driver has begun a frame whose end never
		     // comes, and the next start must replace it.
		     k.NoEDP = true;
		     return k;
	     }()},
	};
	for (const auto &c : cases) {
		const auto bad = Frame(c.Length, 9);
		ASSERT_TRUE(RhineModel_Receive(bad.data(), c.Length, c.Knobs)) << c.What;
		// The good frame behind each bad one proves both that the bad one was skipped and that the
		// driver found the next start.
		const auto good = Frame(300, 7);
		ASSERT_TRUE(RhineModel_Receive(good.data(), 300)) << c.What;
		EXPECT_EQ(Receive(), good) << c.What;
	}
}

TEST_F(Rhine, AFullRingDropsWhatDoesNotFitAndRecovers)
{
	for (int i = 0; i < 16; i++)
		ASSERT_TRUE(RhineModel_Receive(Frame(100, i).data(), 100)) << i;
	// All 16 descriptors hold a frame, so this one is lost. The model's pointer stays put, which
	// keeps it in step with the driver when descriptors are free again.
	EXPECT_FALSE(RhineModel_Receive(Frame(100, 16).data(), 100));
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(Receive(), Frame(100, i)) << i;
	ASSERT_TRUE(RhineModel_Receive(Frame(100, 17).data(), 100));
	EXPECT_EQ(Receive(), Frame(100, 17));
}

} // namespace
