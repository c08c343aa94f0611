/* A non-PIC program using a library's variable: the linker gives it a copy
 * relocation (host relocator test only). */
extern int giKTBase_Value;

int _start(void) { return giKTBase_Value; }
