/*
 * Started without an argument block: the count arrives as the kernel
 * was given it, both vectors are NULL. Exit status: the count, or 200
 * when a vector is not NULL.
 */
#include <kovra_user.h>

int main(int argc, char **argv, char **envp)
{
	if (argv || envp)
		return 200;
	return argc;
}
