/*
 * Descriptor tables. The GDT is static data loaded by the entry stub: flat
 * kernel and user code/data segments and the task-state descriptors.
 */
#include <kovra.h>

namespace {

constexpr Uint64 kNullDesc = 0;
constexpr Uint64 kKernelCode = 0x00CF9A000000FFFFull;
constexpr Uint64 kKernelData = 0x00CF92000000FFFFull;
constexpr Uint64 kUserCode = 0x00CFFA000000FFFFull;
constexpr Uint64 kUserData = 0x00CFF2000000FFFFull;
// 32-bit available TSS, DPL 0, limit 0x67, base filled in at run time.
constexpr Uint64 kTSS = 0x0000890000000067ull;

} // namespace

extern "C" {

__attribute__((aligned(8))) Uint64 gGDT[22] = {
	kNullDesc, kKernelCode, kKernelData, kUserCode, kUserData,
	kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS,
};

// gGDTPtr, the register image the entry stub loads, is in start.S: a
// pointer-valued initialiser here would need a run-time constructor.

void Desctab_Install(void) {}

} // extern "C"
