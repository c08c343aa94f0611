/*
 * One processor exception raised in user mode per run. argv[1] names it;
 * argv[2] is "h" to install a fault handler first, which returns 100 plus
 * the fault number (that becomes the exit status), "f" for a handler that
 * faults itself, anything else for none; a "u" after it drops to user 1000
 * first. argv[3] is a value for the case (a port, a stack pointer, a
 * selector). A case that does not fault exits with 0, or with 1 when what
 * it checked was wrong.
 */
#include <kovra_user.h>

static int handler(int Fault)
{
	return 100 + Fault;
}

static int faulting_handler(int Fault)
{
	(void)Fault;
	__asm__ __volatile__("ud2");
	return 0;
}

static const uint32_t kBounds[2] = {0, 10};
static const float kZero = 0.0f;
static const uint16_t kUnmaskZeroDivide = 0x037B;
static const uint32_t kReadOnly = 0x12345678;
static volatile uint8_t gPortBuf[4];

static int div0(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("movl $1, %%eax; xorl %%edx, %%edx; xorl %%ecx, %%ecx; divl %%ecx" ::
	                         : "eax", "ecx", "edx");
	return 0;
}
static int ud2(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("ud2");
	return 0;
}
static int cli(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("cli");
	return 0;
}
static int hlt(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("hlt");
	return 0;
}
static int int3(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("int3");
	return 0;
}
static int int80(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("int $0x80");
	return 0;
}
static int into(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("movl $0x7FFFFFFF, %%eax; addl $1, %%eax; into" ::: "eax", "cc");
	return 0;
}
static int bound(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("movl $100, %%eax; bound %%eax, %0" ::"m"(kBounds) : "eax");
	return 0;
}
static int rdkern(uint32_t V)
{
	(void)V;
	return (int)*(volatile uint32_t *)0xC0100000u;
}
static int rdnull(uint32_t V)
{
	(void)V;
	return (int)*(volatile uint32_t *)0;
}
static int wrstub(uint32_t V)
{
	(void)V;
	volatile uint8_t *stub = (volatile uint8_t *)0xC0199000u;
	if (stub[0] != 0x66)
		return 1; // readable, and the stubs are there
	stub[0] = 0x90;
	return 0;
}
static int wrro(uint32_t V)
{
	(void)V;
	*(volatile uint32_t *)&kReadOnly = 0;
	return 0;
}
static int x87(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("fninit; fldcw %0; fld1; fdivs %1; fwait" ::"m"(kUnmaskZeroDivide), "m"(kZero));
	return 0;
}
static int inb(uint32_t Port)
{
	uint8_t v;
	__asm__ __volatile__("inb %w1, %0" : "=a"(v) : "Nd"(Port));
	return v;
}
static int outb(uint32_t Port)
{
	__asm__ __volatile__("outb %b0, %w1" ::"a"(0), "Nd"(Port));
	return 0;
}
static int inw(uint32_t Port)
{
	uint16_t v;
	__asm__ __volatile__("inw %w1, %0" : "=a"(v) : "Nd"(Port));
	return v;
}
static int outw(uint32_t Port)
{
	__asm__ __volatile__("outw %w0, %w1" ::"a"(0), "Nd"(Port));
	return 0;
}
static int inl(uint32_t Port)
{
	uint32_t v;
	__asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
	return (int)v;
}
static int outl(uint32_t Port)
{
	__asm__ __volatile__("outl %0, %w1" ::"a"(0), "Nd"(Port));
	return 0;
}
static int insb(uint32_t Port)
{
	__asm__ __volatile__("cld; insb" ::"D"(gPortBuf), "d"(Port) : "memory");
	return 0;
}
static int outsb(uint32_t Port)
{
	__asm__ __volatile__("cld; outsb" ::"S"(gPortBuf), "d"(Port));
	return 0;
}
// POPF cannot turn interrupts off or raise the I/O privilege level in
// ring 3: it keeps both silently.
static int popf(uint32_t V)
{
	(void)V;
	uint32_t flags;
	__asm__ __volatile__("pushfl; andl $~0x200, (%%esp); orl $0x3000, (%%esp); popfl; pushfl; popl %0"
	                     : "=r"(flags)::"cc");
	return (flags & 0x200) && !(flags & 0x3000) ? 0 : 1;
}
// A fault with the stack pointer at V: the handler frame has nowhere to go.
static int badstack(uint32_t V)
{
	__asm__ __volatile__("movl %0, %%esp; ud2" ::"r"(V));
	return 0;
}

// Descriptor-table state a program can reach. Every selector but the
// user's own two names a segment, gate or table it may not use.
static int lds(uint32_t Sel)
{
	__asm__ __volatile__("movw %w0, %%ds; movw %%ss, %w0; movw %w0, %%ds" : "+r"(Sel));
	return 0;
}
static int lfs(uint32_t Sel)
{
	__asm__ __volatile__("movw %w0, %%fs; movw %%ss, %w0; movw %w0, %%fs" : "+r"(Sel));
	return 0;
}
static int lss(uint32_t Sel)
{
	__asm__ __volatile__("movw %%ss, %%cx; movw %w0, %%ss; movw %%cx, %%ss" ::"r"(Sel) : "ecx");
	return 0;
}
static volatile uint32_t gFarPtr[2];
static int lcall(uint32_t Sel)
{
	gFarPtr[0] = 0;
	gFarPtr[1] = Sel;
	__asm__ __volatile__("lcall *%0" ::"m"(gFarPtr) : "memory");
	return 0;
}
static int ljmp(uint32_t Sel)
{
	gFarPtr[0] = 0;
	gFarPtr[1] = Sel;
	__asm__ __volatile__("ljmp *%0" ::"m"(gFarPtr) : "memory");
	return 0;
}
// Page 0 is refused; were it mapped, a call gate written where the LDT at
// linear 0 would hold selector 0x0F would lead into the kernel.
static int ldtgate(uint32_t V)
{
	(void)V;
	// A refusal is 0 or -1, never a frame.
	if (kcall(34 /* SYS_ALLOCATE */, 0, 0, 0, 0, 0, 0) + 1 > 1)
		return 1;
	if (kcall(34, 0xF000, 0, 0, 0, 0, 0) + 1 > 1)
		return 1;
	return lcall(0x0F);
}
static int sti(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("sti");
	return 0;
}
// NT set, then IRET: a task return through a back link nobody set.
static int ntiret(uint32_t V)
{
	(void)V;
	__asm__ __volatile__("pushfl; orl $0x4000, (%%esp); popfl; pushfl; pushl %%cs; pushl $1f; iret; 1:" ::
	                         : "memory", "cc");
	return 0;
}
static int lldt(uint32_t Sel)
{
	__asm__ __volatile__("lldt %w0" ::"r"(Sel));
	return 0;
}
static int ltr(uint32_t Sel)
{
	__asm__ __volatile__("ltr %w0" ::"r"(Sel));
	return 0;
}
// SGDT is allowed in ring 3, but writing through what it reports is not.
static int wrgdt(uint32_t V)
{
	(void)V;
	struct __attribute__((packed)) {
		uint16_t limit;
		uint32_t base;
	} gdtr;
	__asm__ __volatile__("sgdt %0" : "=m"(gdtr));
	*(volatile uint32_t *)(gdtr.base + 8) = 0;
	return 0;
}

// INT n for every vector: 256 stubs of "int $n; ret", four bytes apart.
__asm__(".pushsection .text\n"
        ".balign 4\n"
        "gIntStubs:\n"
        ".set n, 0\n"
        ".rept 256\n"
        ".byte 0xCD, n, 0xC3, 0x90\n"
        ".set n, n + 1\n"
        ".endr\n"
        ".popsection");
extern const uint8_t gIntStubs[];
static int intn(uint32_t Vector)
{
	((void (*)(void))(gIntStubs + 4 * (Vector & 0xFF)))();
	return 0;
}

static const struct {
	const char *name;
	int (*fn)(uint32_t);
} kCases[] = {
    {"div0", div0},     {"ud2", ud2},     {"cli", cli},           {"hlt", hlt},         {"int3", int3},
    {"int80", int80},   {"into", into},   {"bound", bound},       {"rdkern", rdkern},   {"rdnull", rdnull},
    {"wrstub", wrstub}, {"wrro", wrro},   {"x87", x87},           {"inb", inb},         {"outb", outb},
    {"inw", inw},       {"outw", outw},   {"inl", inl},           {"outl", outl},       {"insb", insb},
    {"outsb", outsb},   {"popf", popf},   {"badstack", badstack}, {"lds", lds},         {"lfs", lfs},
    {"lss", lss},       {"lcall", lcall}, {"ljmp", ljmp},         {"ldtgate", ldtgate}, {"sti", sti},
    {"ntiret", ntiret}, {"lldt", lldt},   {"ltr", ltr},           {"wrgdt", wrgdt},     {"intn", intn},
};

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	if (argc < 3)
		return 250;
	if (argv[2][0] == 'h')
		sys_setfaulthandler(handler);
	else if (argv[2][0] == 'f')
		sys_setfaulthandler(faulting_handler);
	if (argv[2][0] && argv[2][1] == 'u' && sys_setuid(1000) != 0)
		return 252;
	const uint32_t value = argc > 3 ? k_atou(argv[3]) : 0;
	for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
		if (k_strcmp(argv[1], kCases[i].name) == 0)
			return kCases[i].fn(value) == 0 ? 0 : 1;
	}
	return 251;
}
