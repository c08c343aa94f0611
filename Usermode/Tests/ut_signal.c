/*
 * Signals delivered on the way back from a system call. The suite sets the
 * handlers (no system call does) and sends the signals.
 *
 *   roundtrip  wait with known registers; the handler (sig_handler) must
 *              see the interrupted state and everything must come back
 *   wait       wait for a signal once; exit status: handler runs counted
 *   badstack V wait with ESP = V; exit status: handler runs counted
 */
#include "utest.h"

extern uint32_t gSigNum, gSigRet, gSigFrame[17], gSigCount, gAfter[13], gBeforeEbx, gSavedEsp;
extern void sig_roundtrip(void);
extern void sig_badstack(uint32_t Esp);
extern char sig_roundtrip_resume[];

enum {
	F_GS,
	F_FS,
	F_ES,
	F_DS,
	F_EDI,
	F_ESI,
	F_EBP,
	F_KESP,
	F_EBX,
	F_EDX,
	F_ECX,
	F_EAX,
	F_INT,
	F_ERR,
	F_EIP,
	F_CS,
	F_EFLAGS
};
enum { A_EAX, A_ECX, A_EDX, A_EBX, A_ESP, A_EBP, A_ESI, A_EDI, A_EFLAGS, A_DS, A_ES, A_FS, A_GS };

static int roundtrip(void)
{
	ut_begin("signal-roundtrip");
	sig_roundtrip();
	UT_EQ(gSigCount, 1);
	UT_EQ(gSigNum, 14);         // SIGUSR1
	UT_EQ(gSigRet, 0xC0199011); // User_RestoreState
	// What the handler was shown: the registers as the call left them.
	UT_EQ(gSigFrame[F_GS], 0);
	UT_EQ(gSigFrame[F_DS], 0x23);
	UT_EQ(gSigFrame[F_EAX], 4);
	UT_EQ(gSigFrame[F_EDX], 0);
	UT_EQ(gSigFrame[F_EBX], gBeforeEbx);
	UT_EQ(gSigFrame[F_ECX], 0x11111111);
	UT_EQ(gSigFrame[F_ESI], 0x33333333);
	UT_EQ(gSigFrame[F_EDI], 0x44444444);
	UT_EQ(gSigFrame[F_EBP], 0x55555555);
	UT_EQ(gSigFrame[F_KESP], 0);
	UT_EQ(gSigFrame[F_INT], 0xAC);
	UT_EQ(gSigFrame[F_EIP], (uint32_t)sig_roundtrip_resume);
	UT_EQ(gSigFrame[F_CS], 0x1B);
	UT_EQ(gSigFrame[F_EFLAGS] & 0xFFF, 0xED7);
	// What the interrupted code got back: all of it.
	UT_EQ(gAfter[A_EAX], 4);
	UT_EQ(gAfter[A_EDX], 0);
	UT_EQ(gAfter[A_EBX], gBeforeEbx);
	UT_EQ(gAfter[A_ECX], 0x11111111);
	UT_EQ(gAfter[A_ESI], 0x33333333);
	UT_EQ(gAfter[A_EDI], 0x44444444);
	UT_EQ(gAfter[A_EBP], 0x55555555);
	UT_EQ(gAfter[A_ESP], gSavedEsp);
	UT_EQ(gAfter[A_EFLAGS] & 0x3FFFFF, 0xED7);
	UT_EQ(gAfter[A_DS], 0x23);
	UT_EQ(gAfter[A_ES], 0x23);
	UT_EQ(gAfter[A_FS], 0x23);
	UT_EQ(gAfter[A_GS], 0);
	return ut_end();
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	if (argc < 2)
		return 250;
	if (k_strcmp(argv[1], "roundtrip") == 0)
		return roundtrip();
	if (k_strcmp(argv[1], "wait") == 0) {
		kcall(SYS_WAITEVENT, 4, 0, 0, 0, 0, 0);
		return (int)gSigCount;
	}
	if (k_strcmp(argv[1], "badstack") == 0 && argc > 2) {
		sig_badstack(k_atou(argv[2]));
		return (int)gSigCount;
	}
	return 251;
}
