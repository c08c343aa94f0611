// A tiny PE program: code, read-only data and writable data, one section each.
const char kGreeting[] = "Kovra PE fixture";
int gCounter = 7;

int start(void)
{
	gCounter += kGreeting[0];
	return gCounter;
}
