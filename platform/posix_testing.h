// Test hooks of the POSIX platform layer, for tests alone: failures injected
// at the seam between the logic and the operating system, the windows
// between a check and its act, and what is still open. Only the testing
// build of the layer (VELMOR_FAULT_INJECTION) arms faults and calls the
// hooks. What the process entry hands the layer is in posix_startup.h,
// which tests use as main() does.
#ifndef VELMOR_POSIX_TESTING_H
#define VELMOR_POSIX_TESTING_H

#include "posix_startup.h"

// The operations a fault can be injected into.
enum PlatformOperation {
    OP_HEAP_ALLOC,         // HeapAlloc (context, buffers, zlib's blocks)
    OP_CREATE_FILE,        // CreateFileW
    OP_LOOK_AT_FILE,       // CreateFileW for FILE_READ_ATTRIBUTES alone (a look)
    OP_READ_FILE,          // ReadFile
    OP_WRITE_FILE,         // WriteFile
    OP_SET_FILE_POINTER,   // SetFilePointer
    OP_SET_END_OF_FILE,    // SetEndOfFile
    OP_FILE_INFORMATION,   // GetFileInformationByHandle
    OP_SET_FILE_INFORMATION, // SetFileInformationByHandle (the delete mark)
    OP_CLOSE_HANDLE,       // CloseHandle
    OP_DELETE_FILE,        // DeleteFileW
    OP_GET_ATTRIBUTES,     // GetFileAttributesW
    OP_CURRENT_DIRECTORY,  // GetCurrentDirectoryW
    OP_FIND_FIRST,         // FindFirstFileW
    OP_FIND_NEXT,          // FindNextFileW
    OP_CONVERT_UTF8,       // WideCharToMultiByte to UTF-8 (the log)
    OP_CONVERT_ANSI,       // WideCharToMultiByte to the ANSI code page (names)
    OP_WRITE_CONSOLE,      // WriteConsoleW
    OP_ATTACH_CONSOLE,     // AttachConsole
    OP_SPLIT_COMMAND_LINE, // CommandLineToArgvW
    OP_CREATE_THREAD,      // CreateThread
    OP_COUNT
};

// How the armed call fails: outright, or (reads and writes only) by moving
// fewer bytes than asked while reporting success, or (folder listings only)
// with access denied instead of a failure of the device.
enum FaultMode { FAULT_FAIL, FAULT_SHORT, FAULT_DENIED };

// The windows between a check and its act, where a test may change the file
// system: in CreateFileW between the look at an existing name and its open,
// between the check of an existing file to be replaced and the removal of
// its name (the hooks of these two must not call the layer: they run inside
// the opening), and between the open and the lock; in DeleteFileW between
// the check of the opened file and the unlink. The hook gets the name as the
// file system has it. Called only in the testing build of the layer; NULL
// removes it.
enum RaceWindow {
    RACE_CREATE_LOOK_TO_OPEN,
    RACE_CREATE_CHECK_TO_REMOVE,
    RACE_CREATE_OPEN_TO_LOCK,
    RACE_DELETE_CHECK_TO_UNLINK,
    RACE_WINDOW_COUNT
};
typedef void (*RaceHook)(const char *name);
void SetRaceHook(RaceWindow window, RaceHook hook);

// Make call number `nth` (counted from 1 after this call) of `operation`
// fail; 0 disarms. Calls are counted whether or not a fault is armed.
void ArmPlatformFault(PlatformOperation operation, DWORD nth, FaultMode mode);
void DisarmPlatformFaults(void);
DWORD CountPlatformCalls(PlatformOperation operation);
BOOL HasPlatformFaultFired(void);

// The same for the calls made on threads started with CreateThread (the
// workers that compress ahead), counted apart from the run's own calls so
// that the run's calls keep their numbers whatever the workers do.
void ArmWorkerFault(PlatformOperation operation, DWORD nth, FaultMode mode);
DWORD CountWorkerCalls(PlatformOperation operation);

// Called on the calling thread at every counted call of an operation, before
// the call is counted or acts, with the file or folder it concerns (NULL if
// none) and whether a worker makes it; NULL removes it. Tests use it to
// change the tree at an exact point of a run (testing build only).
typedef void (*PlatformCallHook)(PlatformOperation operation, BOOL onWorker, const char *target);
void SetPlatformCallHook(PlatformCallHook hook);

// The file or folder the fault concerned, as the file system names it; empty
// when the call concerns none.
const char *GetFaultTarget(void);

// GetProcessAffinityMask reports this many processors (the lowest bits)
// instead of those the process may run on when the environment variable
// VELMOR_TEST_CORES holds a number from 1 up; one processor means no workers. Tests use it to run with the workers off, or
// on where the machine has one core.
#define TEST_CORES_VARIABLE "VELMOR_TEST_CORES"

// The most stack, in bytes, that any thread started with CreateThread has
// used, from the top of its stack (testing build only; 0 otherwise).
size_t MeasureDeepestWorkerStack(void);

// GetACP answers this code page from now on: 1252 (where the layer starts)
// or CP_UTF8, as Windows does with its "use Unicode UTF-8 for worldwide
// language support" option; CP_ACP then converts as CP_UTF8 does. Only the
// testing build takes it.
void SetAnsiCodePage(UINT codePage);

// What is still open: handles of any kind, and heap blocks.
DWORD CountOpenHandles(void);
DWORD CountLiveHeapBlocks(void);

#endif
