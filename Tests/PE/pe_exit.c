// A PE program with no C runtime and no imports: its entry ends the
// process with status 42 through the exit system call.
__declspec(noreturn) void start(void)
{
	__asm__ volatile("int $0xAC" : : "a"(0), "b"(42));
	for (;;) {
	}
}
