/*
 * Started by path through the kernel's program loader. It checks the image
 * it was loaded from: initialised data and read-only data hold their file
 * bytes, and .bss (including the tail of the last data page, where the
 * file holds other bytes) is zero.
 *
 * argv[1] picks what else to do: "env" also wants envp = {"EXEC=1"};
 * "reexec" first asks SYS_EXECVE for a missing file (the call must come
 * back with ENOENT) and then executes argv[0] again with "env" and one
 * more argument. Exit status: 64 + argc (mod 64) when all is well, else
 * the number of the failed check.
 */
#include <kovra_user.h>

#define ENOENT_NUM 13

static const char kText[] = "Kovra loads this text from the file";
static unsigned gData[96] = {
    0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0xFEEDFACE, 0x0BADF00D, 0xCAFEBABE, 0x8BADF00D, 0x1BADB002,
};
static unsigned gTail[8];           // right after the data, on its last page
static unsigned gBig[3 * 1024 + 7]; // pages of their own

static int CheckImage(void)
{
	// The initialised words: eight given, the rest zero in the file.
	static const unsigned want[8] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0xFEEDFACE,
	                                 0x0BADF00D, 0xCAFEBABE, 0x8BADF00D, 0x1BADB002};
	for (int i = 0; i < 96; i++) {
		if (gData[i] != (i < 8 ? want[i] : 0))
			return 1;
	}
	const char *w = "Kovra loads this text from the file";
	if (k_strcmp(kText, w) != 0)
		return 2;
	for (unsigned i = 0; i < sizeof(gTail) / sizeof(gTail[0]); i++) {
		if (gTail[i])
			return 3;
	}
	for (unsigned i = 0; i < sizeof(gBig) / sizeof(gBig[0]); i++) {
		if (gBig[i])
			return 4;
	}
	// Writable, and the writes stay in this process.
	gData[0]++;
	gBig[0] = 1;
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	const int bad = CheckImage();
	if (bad)
		return bad;
	if (argc < 0 || !argv || argv[argc])
		return 5;
	if (argc >= 2 && k_strcmp(argv[1], "env") == 0) {
		if (!envp || !envp[0] || k_strcmp(envp[0], "EXEC=1") != 0 || envp[1])
			return 6;
	}
	if (argc >= 2 && k_strcmp(argv[1], "reexec") == 0) {
		static const char *const none[] = {"/no/such/program", 0};
		const ksys_t r = ksys(SYS_EXECVE, (uint32_t) "/no/such/program", (uint32_t)none, 0, 0, 0, 0);
		if (r.eax != 0xFFFFFFFFu || r.ebx != ENOENT_NUM)
			return 7;
		const char *args[] = {argv[0], "env", "again", 0};
		const char *envs[] = {"EXEC=1", 0};
		ksys(SYS_EXECVE, (uint32_t)argv[0], (uint32_t)args, (uint32_t)envs, 0, 0, 0);
		return 8;
	}
	return 64 + argc % 64;
}
