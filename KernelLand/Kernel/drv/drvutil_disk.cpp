/*
 * Byte ranges onto whole-block transfers.
 *
 * A request splits into a leading partial block, a run of whole blocks and
 * a trailing partial block. The run moves with one callback call straight
 * into or out of the caller's buffer; each partial block goes through a
 * one-block scratch buffer on the stack (read, and for writes patch and
 * write back). The scratch is sized for the largest block size accepted, so
 * the stack cost is fixed whatever the device says about its blocks.
 *
 * No locks here: the callbacks bring their own, and a caller that needs the
 * read-modify-write of the edges to be atomic holds its lock around the
 * whole call.
 */
#include <api_drv_disk.h>
#include <kovra.h>

namespace
{

struct Split {
	Uint64 Block;  // first block touched
	size_t Offset; // of Start inside it
};

Split SplitStart(Uint64 Start, size_t BlockSize)
{
	const Uint64 block = Start / BlockSize;
	return {block, (size_t)(Start - block * BlockSize)};
}

// A callback's count, never more than asked.
inline size_t Done(Uint Got, size_t Asked)
{
	return Got < Asked ? Got : Asked;
}

} // namespace

extern "C" size_t DrvUtil_ReadBlock(Uint64 Start, size_t Length, void *Buffer,
                                    tDrvUtil_Read_Callback ReadBlocks, size_t BlockSize, void *Argument)
{
	if (!ReadBlocks || BlockSize == 0 || BlockSize > DRVUTIL_MAX_BLOCKSIZE || (!Buffer && Length))
		return 0;
	alignas(16) Uint8 scratch[DRVUTIL_MAX_BLOCKSIZE];
	Uint8 *dest = (Uint8 *)Buffer;
	auto [block, offset] = SplitStart(Start, BlockSize);

	size_t leading = 0;
	if (offset != 0) {
		if (ReadBlocks(block, 1, scratch, Argument) != 1)
			return 0;
		leading = BlockSize - offset < Length ? BlockSize - offset : Length;
		memcpy(dest, scratch + offset, leading);
		if (leading == Length)
			return Length;
		block++;
		dest += leading;
	}

	const size_t count = (Length - leading) / BlockSize;
	const size_t tail = (Length - leading) % BlockSize;
	if (count > 0) {
		const size_t r = Done(ReadBlocks(block, (Uint)count, dest, Argument), count);
		if (r != count)
			return leading + r * BlockSize;
	}
	if (tail == 0)
		return Length;
	if (ReadBlocks(block + count, 1, scratch, Argument) != 1)
		return leading + count * BlockSize;
	memcpy(dest + count * BlockSize, scratch, tail);
	return Length;
}

extern "C" size_t DrvUtil_WriteBlock(Uint64 Start, size_t Length, const void *Buffer,
                                     tDrvUtil_Read_Callback ReadBlocks, tDrvUtil_Write_Callback WriteBlocks,
                                     size_t BlockSize, void *Argument)
{
	if (!ReadBlocks || !WriteBlocks || BlockSize == 0 || BlockSize > DRVUTIL_MAX_BLOCKSIZE ||
	    (!Buffer && Length))
		return 0;
	alignas(16) Uint8 scratch[DRVUTIL_MAX_BLOCKSIZE];
	const Uint8 *src = (const Uint8 *)Buffer;
	auto [block, offset] = SplitStart(Start, BlockSize);

	size_t leading = 0;
	if (offset != 0) {
		if (ReadBlocks(block, 1, scratch, Argument) != 1)
			return 0;
		leading = BlockSize - offset < Length ? BlockSize - offset : Length;
		memcpy(scratch + offset, src, leading);
		if (WriteBlocks(block, 1, scratch, Argument) != 1)
			return 0;
		if (leading == Length)
			return Length;
		block++;
		src += leading;
	}

	const size_t count = (Length - leading) / BlockSize;
	const size_t tail = (Length - leading) % BlockSize;
	if (count > 0) {
		const size_t w = Done(WriteBlocks(block, (Uint)count, src, Argument), count);
		if (w != count)
			return leading + w * BlockSize;
	}
	if (tail == 0)
		return Length;
	if (ReadBlocks(block + count, 1, scratch, Argument) != 1)
		return leading + count * BlockSize;
	memcpy(scratch, src + count * BlockSize, tail);
	if (WriteBlocks(block + count, 1, scratch, Argument) != 1)
		return leading + count * BlockSize;
	return Length;
}
