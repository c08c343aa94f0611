/*
 * Kovra kernel - system start: the command line, the init process and the
 * emergency console.
 *
 * The System_int_* helpers are pure text handling (no logging, no services)
 * so that they build and are tested on the host as they are.
 */
#pragma once

#include "kovra_types.h"

#define SYSTEM_MAX_ARGS 32

extern "C" {

// ---- Start-up --------------------------------------------------------------
extern char *gsInitBinary;

extern void System_Init(char *CommandLine);
extern void System_ParseCommandLine(char *ArgString);
extern void System_ExecuteCommandLine(void);
extern void System_ParseVFS(char *Arg);
extern void System_ParseModuleArgs(char *Arg);
extern void System_ParseSetting(char *Arg);

// ---- Emergency console -----------------------------------------------------
extern void System_EmergencyConsole(void);
extern void EmergencyConsole(void);
extern int dprintf(int FD, const char *Format, ...);
extern int split_args_imp(char *Line, char **Buffer);
extern void Command_ls(int argc, char **argv);
extern void Command_hd(int argc, char **argv);
extern void Command_mount(int argc, char **argv);

// ---- Pure helpers ----------------------------------------------------------

// Cuts Line into at most SYSTEM_MAX_ARGS words in place; returns the count.
extern int System_int_SplitCommandLine(char *Line, char **Argv);

enum eSystem_WordKind {
	SYSWORD_MODULE,         // -Name:Args
	SYSWORD_MODULE_NOARGS,  // -Name (no colon)
	SYSWORD_VFS,            // /... (mount or link, left uncut)
	SYSWORD_INIT,           // INIT=Value (Value NULL when empty)
	SYSWORD_SETTING,        // other Name=Value
	SYSWORD_FLAG,           // anything else
};
typedef struct sSystem_Word {
	int Kind;
	char *Name;
	char *Value;
} tSystem_Word;

// Classifies one word, cutting it at ':' or '=' where its kind has one.
extern void System_int_ClassifyWord(char *Word, tSystem_Word *Out);

enum eSystem_VFSKind {
	SYSVFS_BAD,    // no '='
	SYSVFS_LINK,   // Path=/Target
	SYSVFS_MOUNT,  // Path=FSType:Device
};
typedef struct sSystem_VFSWord {
	int Kind;
	char *Path;
	char *Target;  // link only
	char *FSType;  // mount only; "" lets the file systems detect it
	char *Device;  // mount only; "" when there is none
} tSystem_VFSWord;

extern void System_int_ParseVFSWord(char *Arg, tSystem_VFSWord *Out);

// Console word splitting. Err (may be NULL) gets each error text, with Ch
// for the escapes' "%c". With Buffer NULL the line is left untouched and
// only the words are counted.
typedef void (*tSystem_ArgError)(void *Ctx, const char *Format, int Ch);
extern int System_int_SplitArgs(char *Line, char **Buffer, tSystem_ArgError Err, void *Ctx);

}
