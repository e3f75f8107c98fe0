// The interrupt probes' one way of stopping their child: MODE "terminate"
// ends it with TerminateProcess (exit code 99), "ctrl-break" sends Ctrl+Break
// to its process group (it was started with CREATE_NEW_PROCESS_GROUP), any
// other Ctrl+C to the console the two share. FALSE when the system did not
// send it.
#ifndef VELMOR_SEND_STOP_H
#define VELMOR_SEND_STOP_H

#include <windows.h>
#include <wchar.h>

static BOOL SendStop(const wchar_t *mode, const PROCESS_INFORMATION *process)
{
    if (wcscmp(mode, L"terminate") == 0)
        return TerminateProcess(process->hProcess, 99);
    if (wcscmp(mode, L"ctrl-break") == 0)
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process->dwProcessId);
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

#endif
